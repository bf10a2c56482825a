"""The language-model adapter against a stand-in client library shaped like the real one."""
from __future__ import annotations

import sys
import types
from types import SimpleNamespace

import pytest

from tolvin_duckdb.nlq.llm import AnthropicGenerationError, anthropic_generate_fn


@pytest.fixture
def client_library(monkeypatch):
    """Installs a module named like the outside client library; records clients and requests."""
    state = {"clients": [], "requests": [], "response": None}

    class Messages:
        def create(self, **kwargs):
            state["requests"].append(kwargs)
            if isinstance(state["response"], Exception):
                raise state["response"]
            return state["response"]

    class Anthropic:
        def __init__(self, **kwargs):
            state["clients"].append(kwargs)
            self.messages = Messages()

    module = types.ModuleType("anthropic")
    module.Anthropic = Anthropic
    monkeypatch.setitem(sys.modules, "anthropic", module)
    return state


def _response(blocks, stop_reason="end_turn", **extra):
    content = [SimpleNamespace(**block) for block in blocks]
    return SimpleNamespace(content=content, stop_reason=stop_reason, **extra)


def test_one_message_per_call_and_text_blocks_joined(client_library):
    generate = anthropic_generate_fn()
    client_library["response"] = _response(
        [{"type": "thinking", "thinking": "hmm"}, {"type": "text", "text": "result = "}, {"no_type": 1},
         {"type": "text", "text": "1"}]
    )
    assert generate("How many?") == "result = 1"
    assert generate("Again?") == "result = 1"
    # One client for the function's life; exactly three keyword arguments per request.
    assert client_library["clients"] == [{}]
    assert client_library["requests"] == [
        {"model": "claude-sonnet-5", "max_tokens": 8000, "messages": [{"role": "user", "content": "How many?"}]},
        {"model": "claude-sonnet-5", "max_tokens": 8000, "messages": [{"role": "user", "content": "Again?"}]},
    ]


@pytest.mark.parametrize("api_key, client_kwargs", [("k-1", {"api_key": "k-1"}), ("", {}), (None, {})])
def test_a_false_key_leaves_the_lookup_to_the_library(client_library, api_key, client_kwargs):
    anthropic_generate_fn(model="m", api_key=api_key, max_tokens=5)
    assert client_library["clients"] == [client_kwargs]


def test_refusal_and_truncation_are_named_failures(client_library):
    generate = anthropic_generate_fn(max_tokens=123)
    client_library["response"] = _response([{"type": "text", "text": "par"}], "refusal", stop_details={"why": "x"})
    with pytest.raises(AnthropicGenerationError, match="^the model declined to answer this question$") as info:
        generate("q")
    assert (info.value.stop_reason, info.value.stop_details, info.value.partial_text) == ("refusal", {"why": "x"}, "par")

    client_library["response"] = _response([{"type": "text", "text": "result = sel"}], "max_tokens")
    with pytest.raises(AnthropicGenerationError) as info:
        generate("q")
    assert str(info.value) == (
        "the generated query hit the 123-token cap before it was complete -- try a higher max_tokens, "
        "or a simpler/narrower question"
    )
    assert (info.value.stop_reason, info.value.stop_details, info.value.partial_text) == (
        "max_tokens", None, "result = sel"
    )


@pytest.mark.parametrize("stop_reason", ["end_turn", "stop_sequence", "tool_use", None])
def test_other_stop_reasons_return_the_text_even_when_empty(client_library, stop_reason):
    client_library["response"] = _response([], stop_reason)
    assert anthropic_generate_fn()("q") == ""


def test_library_errors_pass_through_unchanged(client_library):
    boom = ConnectionError("no route")
    client_library["response"] = boom
    with pytest.raises(ConnectionError) as info:
        anthropic_generate_fn()("q")
    assert info.value is boom


def test_missing_library_is_an_import_error_raised_by_the_builder(monkeypatch):
    import tolvin_duckdb.nlq  # noqa: F401  (the package itself never needs the library)

    monkeypatch.setitem(sys.modules, "anthropic", None)
    with pytest.raises(ImportError, match=r"requires the 'anthropic' package") as info:
        anthropic_generate_fn()
    assert isinstance(info.value.__cause__, ImportError)
