"""Array GNN building blocks: layers, convolution, model, optimiser and losses, checked against
finite differences and hand-computed values."""
import numpy as np
import pytest

from tolvin_duckdb.reasoners.predictive.predictive_numpy import (
    NumpyHeteroSAGE,
    _Adam,
    _AdaptiveConv,
    _cross_entropy,
    _kaiming_uniform_bound,
    _Linear,
    _mse,
    _softmax,
)


def _numeric_grad(f, x, eps=1e-2):
    """Central differences of a scalar function of a float array (aggregates stay single precision)."""
    grad = np.zeros_like(x, dtype=np.float64)
    for i in np.ndindex(x.shape):
        old = x[i]
        x[i] = old + eps
        hi = f()
        x[i] = old - eps
        lo = f()
        x[i] = old
        grad[i] = (hi - lo) / (2 * eps)
    return grad


def _conv_case(high_pass, masked, seed=0):
    rng = np.random.default_rng(seed)
    conv = _AdaptiveConv(3, 2, 4, rng, high_pass)
    x_src = rng.normal(size=(5, 3))
    x_dst = rng.normal(size=(4, 2))
    # dst 3 has no incoming edge; edge (1, 0) is repeated
    edges = np.array([[0, 1, 1, 2, 4, 3], [0, 0, 0, 1, 2, 2]], dtype=np.int64)
    if masked:
        conv.edge_mask = rng.uniform(0.1, 0.9, size=edges.shape[1])
    weight = rng.normal(size=(4, 4))
    return conv, x_src, x_dst, edges, weight


@pytest.mark.parametrize("high_pass", [False, True])
@pytest.mark.parametrize("masked", [False, True])
def test_conv_gradients_match_finite_differences(high_pass, masked):
    conv, x_src, x_dst, edges, weight = _conv_case(high_pass, masked)
    # Double-precision weights keep the finite differences clean; the message sums stay float32.
    for layer in conv.modules():
        layer.W = layer.W.astype(np.float64)
        layer.dW = np.zeros_like(layer.W)
        if layer.b is not None:
            layer.b = layer.b.astype(np.float64)
            layer.db = np.zeros_like(layer.b)

    def loss():
        return float(np.sum(conv.forward(x_src, x_dst, edges, 4) * weight))

    loss()
    d_src, d_dst = conv.backward(weight, x_src.shape, x_dst.shape)
    np.testing.assert_allclose(d_src, _numeric_grad(loss, x_src), atol=2e-4, rtol=1e-3)
    np.testing.assert_allclose(d_dst, _numeric_grad(loss, x_dst), atol=2e-4, rtol=1e-3)
    for layer in conv.modules():
        np.testing.assert_allclose(layer.dW, _numeric_grad(loss, layer.W), atol=2e-4, rtol=1e-3)
        if layer.b is not None:
            np.testing.assert_allclose(layer.db, _numeric_grad(loss, layer.b), atol=2e-4, rtol=1e-3)
    if masked:
        np.testing.assert_allclose(conv.d_edge_mask, _numeric_grad(loss, conv.edge_mask), atol=2e-4, rtol=1e-3)
    if not high_pass:
        assert not conv.lin_dst.dW.any()


def test_conv_forward_by_hand_mean_degree_and_mask():
    rng = np.random.default_rng(1)
    conv = _AdaptiveConv(2, 2, 2, rng)
    x_src = rng.normal(size=(3, 2)).astype(np.float32)
    x_dst = rng.normal(size=(3, 2)).astype(np.float32)
    edges = np.array([[0, 1, 1], [0, 0, 1]], dtype=np.int64)
    conv.edge_mask = np.array([1.0, 0.0, 1.0], dtype=np.float32)
    out = conv.forward(x_src, x_dst, edges, 3)
    assert out.dtype == np.float32
    self_term = x_dst @ conv.lin_self.W.T + conv.lin_self.b
    src = x_src @ conv.lin_src.W.T
    # masked edge still counts in the degree of node 0: half of edge 0's message
    np.testing.assert_allclose(out[0], self_term[0] + src[0] / 2, rtol=1e-5)
    np.testing.assert_allclose(out[1], self_term[1] + src[1], rtol=1e-5)
    np.testing.assert_allclose(out[2], self_term[2], rtol=1e-5)
    conv.edge_mask = np.ones(3, dtype=np.float32)
    with_ones = conv.forward(x_src, x_dst, edges, 3)
    conv.edge_mask = None
    np.testing.assert_array_equal(with_ones, conv.forward(x_src, x_dst, edges, 3))


def test_conv_without_edges_uses_self_term_only():
    rng = np.random.default_rng(2)
    conv = _AdaptiveConv(3, 2, 4, rng, high_pass=True)
    conv.edge_mask = np.zeros(0, dtype=np.float32)
    conv.d_edge_mask = "untouched"
    x_src, x_dst = np.ones((2, 3), np.float32), np.ones((3, 2), np.float32)
    out = conv.forward(x_src, x_dst, np.zeros((2, 0), dtype=np.int64), 3)
    np.testing.assert_array_equal(out, conv.lin_self.forward(x_dst))
    d_src, d_dst = conv.backward(np.ones((3, 4), np.float32), x_src.shape, x_dst.shape)
    assert not d_src.any() and d_dst.shape == (3, 2)
    assert not conv.lin_src.dW.any() and not conv.lin_dst.dW.any()
    assert conv.d_edge_mask == "untouched"


def test_linear_init_params_and_accumulation():
    assert _kaiming_uniform_bound(4) == 0.5 and _kaiming_uniform_bound(0) == 0.0
    layer = _Linear(4, 3, bias=True, rng=np.random.default_rng(0))
    assert layer.W.dtype == np.float32 and np.abs(layer.W).max() <= 0.5
    pairs = list(layer.params_and_grads())
    assert [p is a and g is b for (p, g), (a, b) in zip(pairs, [(layer.W, layer.dW), (layer.b, layer.db)])] == [
        True, True]
    assert len(list(_Linear(4, 3, bias=False, rng=np.random.default_rng(0)).params_and_grads())) == 1
    assert not _Linear(0, 2, bias=True, rng=np.random.default_rng(0)).b.any()
    x = np.ones((2, 4), np.float32)
    dy = np.ones((2, 3), np.float32)
    layer.forward(x)
    layer.backward(dy)
    once = layer.dW.copy()
    layer.backward(dy)
    np.testing.assert_allclose(layer.dW, 2 * once)
    layer.zero_grad()
    assert not layer.dW.any() and not layer.db.any()


def test_adam_steps_match_hand_computation():
    p = np.array([1.0, -2.0, 0.5], dtype=np.float32)
    g = np.array([0.3, -0.1, 0.0], dtype=np.float32)
    opt = _Adam([(p, g)], lr=0.1)
    opt.step()
    np.testing.assert_allclose(p, [0.9, -1.9, 0.5], atol=2e-4, rtol=1e-3)
    g[:] = [0.0, 0.0, 0.0]
    opt.step()
    # second step from the decayed first moment alone: m = 0.09*0.3, v = 0.999*0.001*0.09
    m, v = 0.9 * 0.1 * 0.3, 0.999 * 0.001 * 0.09
    expected = 0.9 - 0.1 * (m / (1 - 0.81)) / (np.sqrt(v / (1 - 0.999**2)) + 1e-8)
    np.testing.assert_allclose(p[0], expected, rtol=1e-5)
    assert p[2] == 0.5 and p.dtype == np.float32 and opt.t == 2
    empty = _Adam([], lr=0.1)
    empty.step()
    assert empty.t == 1


def test_softmax_and_losses_known_values():
    np.testing.assert_allclose(_softmax(np.zeros(4)), [0.25] * 4)
    np.testing.assert_allclose(_softmax(np.array([1000.0, 0.0])), [1.0, 0.0])
    row = np.array([0.2, -1.0, 3.0])
    np.testing.assert_allclose(_softmax(np.stack([row, row]))[1], _softmax(row))
    loss, grad = _cross_entropy(np.zeros((1, 3)), np.array([2]))
    assert loss == pytest.approx(np.log(3))
    np.testing.assert_allclose(grad, [[1 / 3, 1 / 3, -2 / 3]])
    loss, grad = _cross_entropy(np.array([[0.0, 1000.0]]), np.array([0]))
    assert loss == pytest.approx(27.631, abs=1e-3) and grad[0, 0] == pytest.approx(-1.0)
    logits = np.random.default_rng(3).normal(size=(4, 3))
    targets = np.array([0, 2, 1, 2])
    loss1, g1 = _cross_entropy(logits, targets)
    loss2, g2 = _cross_entropy(np.vstack([logits, logits]), np.concatenate([targets, targets]))
    assert loss1 == pytest.approx(loss2)
    np.testing.assert_allclose(g2[:4], g1 / 2)
    np.testing.assert_allclose(g1.sum(axis=1), 0, atol=1e-12)
    loss, grad = _mse(np.array([1.0, 2.0]), np.array([0.0, 0.0]))
    assert loss == 2.5 and list(grad) == [1.0, 2.0]


def test_loss_gradients_match_finite_differences():
    rng = np.random.default_rng(4)
    logits = rng.normal(size=(3, 4))
    targets = np.array([1, 3, 0])
    _, g = _cross_entropy(logits, targets)
    np.testing.assert_allclose(g, _numeric_grad(lambda: _cross_entropy(logits, targets)[0], logits, 1e-5), atol=1e-6)
    pred, target = rng.normal(size=5), rng.normal(size=5)
    _, g = _mse(pred, target)
    np.testing.assert_allclose(g, _numeric_grad(lambda: _mse(pred, target)[0], pred, 1e-5), atol=1e-6)


ETYPES = [("A", "to", "A"), ("B", "r", "A"), ("A", "rev", "C"), ("C", "s", "A")]


def _graph(seed=5):
    rng = np.random.default_rng(seed)
    counts = {"A": 4, "B": 3, "C": 2}
    dims = {"A": 3, "B": 2, "C": 1}
    x = {c: rng.normal(size=(counts[c], dims[c])) for c in counts}  # float64: exact finite differences
    edges = {
        ETYPES[0]: np.array([[0, 1, 2, 3], [1, 2, 3, 0]]),
        ETYPES[1]: np.array([[0, 1, 2], [0, 0, 3]]),
        ETYPES[2]: np.array([[0, 3], [0, 1]]),
        ETYPES[3]: np.array([[0, 1], [2, 2]]),
    }
    return dims, x, edges, counts


def test_model_gradients_match_finite_differences():
    dims, x, edges, counts = _graph()
    model = NumpyHeteroSAGE(dims, ETYPES, 5, 2, {ETYPES[2]: True}, seed=3)
    for layer in model.modules():
        layer.W = layer.W.astype(np.float64)
        layer.dW = np.zeros_like(layer.W)
        if layer.b is not None:
            layer.b = layer.b.astype(np.float64)
            layer.db = np.zeros_like(layer.b)
    weight = np.random.default_rng(9).normal(size=(4, 2))

    def loss():
        return float(np.sum(model.forward(x, edges, counts)["A"] * weight))

    model.zero_grad()
    loss()
    model.backward({"A": weight})
    for layer in model.modules():
        np.testing.assert_allclose(layer.dW, _numeric_grad(loss, layer.W), atol=2e-4, rtol=1e-3)
        if layer.b is not None:
            np.testing.assert_allclose(layer.db, _numeric_grad(loss, layer.b), atol=2e-4, rtol=1e-3)
    # the conv ending at C is not visited in layer 2
    assert not model.conv2[ETYPES[2]].lin_self.db.any()


def test_model_structure_order_and_seed():
    dims, x, edges, counts = _graph()
    model = NumpyHeteroSAGE(dims, ETYPES, 5, 2, {ETYPES[2]: True}, seed=3)
    assert model.output_node_types == {"A", "C"}
    assert [c.high_pass for c in model.conv1.values()] == [False, False, True, False]
    layers = list(model.modules())
    assert len(layers) == 6 * len(ETYPES) and layers[0] is model.conv1[ETYPES[0]].lin_src
    assert layers[12] is model.conv2[ETYPES[0]].lin_src
    out = model.forward({c: a.astype(np.float32) for c, a in x.items()}, edges, counts)
    assert set(out) == {"A", "C"} and out["A"].shape == (4, 2) and out["A"].dtype == np.float32
    assert not model._h_relu["B"].any()
    same = NumpyHeteroSAGE(dims, ETYPES, 5, 2, {ETYPES[2]: True}, seed=3)
    swapped = NumpyHeteroSAGE(dims, [ETYPES[1], ETYPES[0]] + ETYPES[2:], 5, 2, {}, seed=3)
    np.testing.assert_array_equal(same.conv1[ETYPES[0]].lin_src.W, model.conv1[ETYPES[0]].lin_src.W)
    assert not np.array_equal(swapped.conv1[ETYPES[0]].lin_src.W, model.conv1[ETYPES[0]].lin_src.W)
    model.zero_grad()
    model.forward(x, edges, counts)
    model.backward({"A": np.ones((4, 2), np.float32)})
    once = [layer.dW.copy() for layer in model.modules()]
    model.backward({"A": np.ones((4, 2), np.float32)})
    for layer, g in zip(model.modules(), once):
        np.testing.assert_allclose(layer.dW, 2 * g, rtol=1e-5)
