"""Constraint builders: combined conditions and uniqueness checked through the engine."""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb.expression import Expression, NegatedExpression
from tolvin_duckdb.std import constraints
from tolvin_duckdb.types import Integer, String


class Leaf:
    """Stands in for a condition node: only the two operators the builders use."""

    def __init__(self, name):
        self.name = name

    def __or__(self, other):
        return Expression(self, "|", other)

    def __and__(self, other):
        return Expression(self, "&", other)


def _shape(node):
    if isinstance(node, Leaf):
        return node.name
    if isinstance(node, NegatedExpression):
        assert node.strict_sql is False
        return ("not", _shape(node.expr))
    return (_shape(node.left), node.op, _shape(node.right))


A, B, C, D = (Leaf(n) for n in "abcd")


def test_anyof_folds_left_with_or():
    assert constraints.anyof(A) is A
    assert _shape(constraints.anyof(A, B, C, D)) == (((("a", "|", "b"), "|", "c")), "|", "d")


def test_exclusive_negates_every_pair_in_order():
    assert _shape(constraints.exclusive(A, B)) == ("not", ("a", "&", "b"))
    node = constraints.exclusive(A, B, C, D)
    pairs = []
    while isinstance(node, Expression):
        pairs.append(_shape(node.right))
        node = node.left
    pairs.append(_shape(node))
    assert pairs[::-1] == [("not", (x, "&", y)) for x, y in
                           [("a", "b"), ("a", "c"), ("a", "d"), ("b", "c"), ("b", "d"), ("c", "d")]]


def test_oneof_is_anyof_and_exclusive():
    assert _shape(constraints.oneof(A, B, C)) == (
        (("a", "|", "b"), "|", "c"), "&",
        ((("not", ("a", "&", "b")), "&", ("not", ("a", "&", "c"))), "&", ("not", ("b", "&", "c"))),
    )


@pytest.mark.parametrize(("call", "error", "text"), [
    (lambda: constraints.anyof(), ValueError, "anyof() requires at least one argument"),
    (lambda: constraints.oneof(), ValueError, "anyof() requires at least one argument"),
    (lambda: constraints.exclusive(A), ValueError, "exclusive() requires at least two arguments"),
    (lambda: constraints.oneof(A), ValueError, "exclusive() requires at least two arguments"),
    (lambda: constraints.unique(), ValueError, "unique() requires at least one property"),
    (lambda: constraints.unique(A), ValueError, "unique() arguments must be property references"),
    (lambda: constraints.anyof(1, 2.5), TypeError, None),
])
def test_refusals(call, error, text):
    with pytest.raises(error) as info:
        call()
    if text is not None:
        assert str(info.value) == text


@pytest.fixture
def shop():
    model = tolvin_duckdb.Model()
    Item = model.Concept("Item", identify_by={"id": Integer})
    Item.sku = model.Property(f"{Item} has {String:sku}")
    Item.shelf = model.Property(f"{Item} has {Integer:shelf}")
    return model, Item


def test_unique_statement_names_and_bookkeeping(shop):
    model, Item = shop
    name = constraints.unique(Item.sku, Item.shelf)
    assert name == f"unique_{id(model)}_1"
    sql = model.constraints[name]
    assert sql == (
        'SELECT "sku", "shelf" FROM "item" WHERE "sku" IS NOT NULL AND "shelf" IS NOT NULL '
        'GROUP BY "sku", "shelf" HAVING COUNT(*) > 1;'
    )
    recorded = model._requirements[-1]
    assert recorded[0] == name and recorded[1] is None
    assert (recorded[2].filters, recorded[2].projections) == ([], [])
    model.require(Item.shelf > 0)
    assert constraints.unique(Item.sku, Item.sku) == f"unique_{id(model)}_2"
    assert model.constraints[f"unique_{id(model)}_2"].startswith('SELECT "sku", "sku" FROM')
    other = tolvin_duckdb.Model()
    Thing = other.Concept("Thing", identify_by={"id": Integer})
    Thing.code = other.Property(f"{Thing} has {String:code}")
    assert constraints.unique(Thing.code) == f"unique_{id(other)}_1"


def test_quote_in_a_column_name_is_doubled(shop):
    model, Item = shop

    class Ref:
        concept_ref = Item
        name = 'we"ird'

    sql = model.constraints[constraints.unique(Ref())]
    assert sql.startswith('SELECT "we""ird" FROM "item" WHERE "we""ird" IS NOT NULL')


@pytest.mark.parametrize(("rows", "violated"), [
    ("(1, 'a', 1), (2, 'b', 1)", False),
    ("(1, 'a', 1), (2, 'a', NULL)", False),
    ("(1, 'a', 1), (2, 'a', 1)", True),
])
def test_requirement_check_runs_the_uniqueness_statement(shop, rows, violated):
    model, Item = shop
    name = constraints.unique(Item.sku, Item.shelf)
    model.con.execute(f"INSERT INTO item (id, sku, shelf) VALUES {rows}")
    if violated:
        with pytest.raises(ValueError, match=f"^Requirement '{name}' violated$"):
            model.check_requirements()
    else:
        model.check_requirements()


def test_unique_whose_registration_fails_is_still_checked(shop, monkeypatch):
    model, Item = shop
    original = model.con.execute

    def refuse_registration(sql, *args, **kwargs):
        if "marlo_register_constraint" in sql:
            raise RuntimeError("engine refused")
        return original(sql, *args, **kwargs)

    monkeypatch.setattr(model.con, "execute", refuse_registration)
    name = constraints.unique(Item.sku)
    monkeypatch.setattr(model.con, "execute", original)
    model.con.execute("INSERT INTO item (id, sku) VALUES (1, 'x'), (2, 'x')")
    with pytest.raises(ValueError, match=f"^Requirement '{name}' violated$"):
        model.check_requirements()


@pytest.mark.parametrize(("shelves", "build", "violated"), [
    ((1, 20), lambda I: constraints.exclusive(I.shelf < 10, I.shelf > 5), False),
    ((1, 7), lambda I: constraints.exclusive(I.shelf < 10, I.shelf > 5), True),
    ((1, 20), lambda I: constraints.oneof(I.shelf < 10, I.shelf > 5), False),
    ((1, 7), lambda I: constraints.anyof(I.shelf < 3, I.shelf > 5), False),
    ((1, 4), lambda I: constraints.anyof(I.shelf < 3, I.shelf > 5), True),
])
def test_combined_conditions_as_requirements(shop, shelves, build, violated):
    model, Item = shop
    model.con.execute("INSERT INTO item (id, shelf) VALUES " + ", ".join(
        f"({i}, {s})" for i, s in enumerate(shelves, start=1)))
    model.require(build(Item), name="combined")
    if violated:
        with pytest.raises(ValueError, match=r"^Requirement 'combined' violated by 1 entity: Item\(id=2\)$"):
            model.check_requirements()
    else:
        model.check_requirements()
