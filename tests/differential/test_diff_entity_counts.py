"""count(v) of a concept identified by two keys, against hand-written SQL over the same rows.

The count is of distinct entities among the rows a query keeps: a table whose key the database enforces
holds one entity per row, anything else (a table without that key, the rows of subtypes beside the
concept's own, a join that repeats an entity's row) may not. Each world is a model over rows loaded by
hand and a plain DuckDB connection holding the same rows; each answer is read from both and compared.
The reference for a table whose key parts may be missing counts identities as the identity is defined:
the present parts, each as text, joined (a missing part adds nothing).
"""
from __future__ import annotations

import random
from typing import Any

import duckdb
import pytest

import tolvin_duckdb as td
from tolvin_duckdb.composite_key import composite_key_sql
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Integer, String
from test_diff_std import query_rows


def _engine_sql(m: Any, query: Any) -> str:
    """The SQL the DataFrame road's compile makes now, resting on the enforced keys (the text of `to_sql`,
    run later wherever the caller likes, rests on none)."""
    from tolvin_duckdb.compiler.main import compile_statement

    statement = compile_statement(query)
    head = 'SELECT * FROM "marlo_query_'
    assert statement.startswith(head) and statement.endswith('"')
    ast = statement[len(head):-1].replace('""', '"')
    return m.con._con.execute("SELECT marlo_compile_ast(?)", [ast]).fetchone()[0]

SEEDS = (0, 1, 2)
GROUPS = ("g", "h", "k")


def _rows(seed: int, duplicates: bool) -> list:
    """(a, b, grp, qty) rows; with `duplicates`, repeated keys and missing key parts among them."""
    rng = random.Random(seed * 104729 + (7 if duplicates else 3))
    rows = []
    for a in range(1, rng.randint(12, 30)):
        for b in rng.sample(("x", "y", "z_1", "1"), rng.randint(1, 3)):
            rows.append((a, b, rng.choice(GROUPS), rng.randint(1, 9)))
    if duplicates:
        for _ in range(rng.randint(3, 8)):
            a, b, _g, _q = rng.choice(rows)
            rows.append((a, b, rng.choice(GROUPS), rng.randint(1, 9)))
        # Missing parts: (1, NULL) and (NULL, '1') are one identity, '1'; (NULL, NULL) is the empty one.
        rows += [(1, None, "g", 1), (None, "1", "h", 2), (None, None, "g", 3), (None, None, "k", 4),
                 (rng.randint(1, 5), None, rng.choice(GROUPS), 5)]
    rng.shuffle(rows)
    return rows


def _identity(a: Any, b: Any) -> str:
    parts = [str(p).replace("\\", "\\\\").replace("_", "\\_") for p in (a, b) if p is not None]
    return "_".join(parts)


def _reference(rows: list) -> duckdb.DuckDBPyConnection:
    con = duckdb.connect()
    con.execute("CREATE TABLE item (a INTEGER, b VARCHAR, grp VARCHAR, qty INTEGER)")
    con.executemany("INSERT INTO item VALUES (?, ?, ?, ?)", rows)
    return con


def _model(rows: list, enforced: bool) -> tuple:
    m = td.Model()
    if not enforced:
        # A table of the caller's without the key (its id generated as the package writes it): the concept is
        # declared over it as it stands.
        m.con.execute("CREATE TABLE item (a INTEGER, b VARCHAR, grp VARCHAR, qty INTEGER, id VARCHAR GENERATED "
                      "ALWAYS AS (" + composite_key_sql(['"a"', '"b"']) + "))")
        m.con.executemany("INSERT INTO item (a, b, grp, qty) VALUES (?, ?, ?, ?)", rows)
        # Repeated identities are the point here: the query must count them once, not refuse them.
        m._bypass_requirements = True
    Item = m.Concept("Item", identify_by={"a": Integer, "b": String})
    Item.grp = m.Property(f"{Item} has {String:grp}")
    Item.qty = m.Property(f"{Item} has {Integer:qty}")
    if enforced:
        m.con.executemany("INSERT INTO item (a, b, grp, qty) VALUES (?, ?, ?, ?)", rows)
    return m, Item


def _sorted(rows: list) -> list:
    return sorted(rows, key=lambda row: tuple((v is None, str(v)) for v in row))


def _questions(m: Any, Item: Any) -> dict:
    return {
        "per group": m.where(Item).select(Item.grp, agg.count(Item).per(Item.grp).alias("n")),
        "all": m.where(Item).select(agg.count(Item).alias("n")),
        "filtered": m.where(Item.qty > 3).select(Item.grp, agg.count(Item).per(Item.grp).alias("n")),
        "where": m.where(Item).select(Item.grp, agg.count(Item).where(Item.qty >= 5).per(Item.grp).alias("n")),
    }


ENFORCED_SQL = {
    "per group": "SELECT grp, COUNT(*) FROM item GROUP BY grp",
    "all": "SELECT COUNT(*) FROM item",
    "filtered": "SELECT grp, COUNT(*) FROM item WHERE qty > 3 GROUP BY grp",
    "where": "SELECT grp, COUNT(*) FILTER (WHERE qty >= 5) FROM item GROUP BY grp",
}


@pytest.mark.parametrize("seed", SEEDS)
def test_enforced_key_counts_rows(seed: int) -> None:
    rows = _rows(seed, duplicates=False)
    m, Item = _model(rows, enforced=True)
    reference = _reference(rows)
    for name, query in _questions(m, Item).items():
        assert _sorted(query_rows(query)) == _sorted(reference.execute(ENFORCED_SQL[name]).fetchall()), name
    # The table's own key makes each row an entity: the count reads rows, not keys.
    assert "COUNT(*)" in _engine_sql(m, _questions(m, Item)["per group"])
    assert "COUNT(*)" not in _questions(m, Item)["per group"].to_sql()


@pytest.mark.parametrize("seed", SEEDS)
def test_unenforced_key_counts_identities(seed: int) -> None:
    rows = _rows(seed, duplicates=True)
    m, Item = _model(rows, enforced=False)
    keep = {
        "per group": lambda r: True, "all": lambda r: True, "filtered": lambda r: r[3] > 3, "where": lambda r: True,
    }
    for name, query in _questions(m, Item).items():
        counted: dict = {}
        for row in rows:
            if not keep[name](row):
                continue
            ids = counted.setdefault(None if name == "all" else row[2], set())
            if name != "where" or row[3] >= 5:
                ids.add(_identity(row[0], row[1]))
        expected = [(len(ids),) if name == "all" else (grp, len(ids)) for grp, ids in counted.items()]
        assert _sorted(query_rows(query)) == _sorted(expected), name


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("enforced", [True, False])
def test_join_that_repeats_rows_counts_each_entity_once(seed: int, enforced: bool) -> None:
    rows = _rows(seed, duplicates=not enforced)
    m, Item = _model(rows, enforced)
    # Several tags per group: every item's row comes back once per tag of its group.
    Tag = m.Concept("Tag", identify_by={"t": Integer})
    Tag.grp = m.Property(f"{Tag} has {String:grp}")
    tags = [(t, GROUPS[t % 3]) for t in range(1, 8)]
    m.con.executemany("INSERT INTO tag (t, grp) VALUES (?, ?)", tags)
    query = m.where(Item.grp == Tag.grp).select(Item.grp, agg.count(Item).per(Item.grp).alias("n"))
    reference = _reference(rows)
    reference.execute("CREATE TABLE tag (t INTEGER, grp VARCHAR)")
    reference.executemany("INSERT INTO tag VALUES (?, ?)", tags)
    expected = reference.execute(
        "SELECT item.grp, COUNT(DISTINCT concat_ws('_', regexp_replace(CAST(a AS VARCHAR), '([\\\\_])', '\\\\\\1', 'g'), "
        "regexp_replace(b, '([\\\\_])', '\\\\\\1', 'g'))) FROM item JOIN tag ON item.grp = tag.grp GROUP BY item.grp"
    ).fetchall()
    assert _sorted(query_rows(query)) == _sorted(expected)


@pytest.mark.parametrize("seed", SEEDS)
def test_subtype_rows_are_counted_with_the_concepts_own(seed: int) -> None:
    rows = _rows(seed, duplicates=False)
    m, Item = _model(rows, enforced=True)
    Special = m.Concept("Special", extends=[Item])
    rng = random.Random(seed)
    # Keys of their own beside the parent's rows, each with its group.
    specials = [(100 + i, rng.choice(("x", "y")), rng.choice(GROUPS), rng.randint(1, 9)) for i in range(rng.randint(2, 6))]
    m.define(*[Special.new(a=a, b=b, grp=g, qty=q) for a, b, g, q in specials])
    reference = _reference(rows + specials)
    got = query_rows(m.where(Item).select(Item.grp, agg.count(Item).per(Item.grp).alias("n")))
    assert _sorted(got) == _sorted(reference.execute("SELECT grp, COUNT(*) FROM item GROUP BY grp").fetchall())
    got = query_rows(m.where(Item).select(agg.count(Item).alias("n")))
    assert got == reference.execute("SELECT COUNT(*) FROM item").fetchall()


def test_key_dropped_inside_a_transaction_never_counts_rows() -> None:
    rows = _rows(0, duplicates=False)
    m, Item = _model(rows, enforced=True)
    query = m.where(Item).select(agg.count(Item).alias("n"))
    assert query_rows(query) == [(len(rows),)]
    # The committed table keeps its key; this transaction's table is made again without it, a row repeated.
    m.con.execute("BEGIN")
    m.con.execute("DROP TABLE item")
    m.con.execute("CREATE TABLE item (a INTEGER, b VARCHAR, grp VARCHAR, qty INTEGER, id VARCHAR GENERATED "
                  "ALWAYS AS (" + composite_key_sql(['"a"', '"b"']) + "))")
    m.con.executemany("INSERT INTO item (a, b, grp, qty) VALUES (?, ?, ?, ?)", rows + rows[:3])
    m._bypass_requirements = True
    try:
        answer = query_rows(query)
    except RuntimeError as error:
        assert "no longer has every" in str(error)
    else:
        assert answer == [(len(rows),)]
    finally:
        m.con.execute("ROLLBACK")
    assert query_rows(query) == [(len(rows),)]


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("partner_keyed", [True, False])
def test_join_to_a_partner_by_its_key(seed: int, partner_keyed: bool) -> None:
    rows = _rows(seed, duplicates=False)
    m, Item = _model(rows, enforced=True)
    # One partner row per group, unless the partner's table holds its key without enforcing it (then a
    # group may have two rows, and its items come back once per row).
    partners = [(g, i) for i, g in enumerate(GROUPS)] + ([] if partner_keyed else [("g", 7), ("k", 8)])
    if not partner_keyed:
        m.con.execute("CREATE TABLE bucket (grp VARCHAR, rank INTEGER)")
        m._bypass_requirements = True
    Bucket = m.Concept("Bucket", identify_by={"grp": String})
    Bucket.rank = m.Property(f"{Bucket} has {Integer:rank}")
    m.con.executemany("INSERT INTO bucket (grp, rank) VALUES (?, ?)", partners)
    query = m.where(Item.grp == Bucket.grp, Item.qty > 2, Bucket.rank < 8).select(
        Item.grp, agg.count(Item).per(Item.grp).alias("n"))
    reference = _reference(rows)
    reference.execute("CREATE TABLE bucket (grp VARCHAR, rank INTEGER)")
    reference.executemany("INSERT INTO bucket VALUES (?, ?)", partners)
    expected = reference.execute(
        "SELECT item.grp, COUNT(DISTINCT (a, b)) FROM item JOIN bucket ON item.grp = bucket.grp "
        "WHERE qty > 2 AND rank < 8 GROUP BY item.grp").fetchall()
    assert _sorted(query_rows(query)) == _sorted(expected)
    assert ("COUNT(*)" in _engine_sql(m, query)) == partner_keyed


# Customers and their orders, each keyed by one column: some customers without orders, some orders filtered
# out by a condition of the join. `keyed`: the tables hold their keys as DuckDB enforces them; otherwise the
# caller's own tables hold them unenforced, an order and a customer repeated.
def _shop(seed: int, keyed: bool) -> tuple:
    rng = random.Random(seed * 7919 + 11)
    customers = [(c, rng.choice(GROUPS)) for c in range(1, rng.randint(8, 14))]
    orders = [(o, rng.randint(1, len(customers) + 2), rng.choice(("open", "done", "lost")), rng.randint(1, 9))
              for o in range(1, rng.randint(20, 40))]
    if not keyed:
        orders += [orders[0], (orders[1][0], orders[2][1], "open", 4)]
        customers += [customers[0], (customers[1][0], "k")]
    m = td.Model()
    if not keyed:
        m.con.execute("CREATE TABLE customer (custkey INTEGER, seg VARCHAR)")
        m.con.execute("CREATE TABLE orders (orderkey INTEGER, custkey INTEGER, status VARCHAR, qty INTEGER)")
        m._bypass_requirements = True
    Customer = m.Concept("Customer", identify_by={"custkey": Integer})
    Customer.seg = m.Property(f"{Customer} has {String:seg}")
    Order = m.Concept("Orders", identify_by={"orderkey": Integer})
    Order.custkey = m.Property(f"{Order} has {Integer:custkey}")
    Order.status = m.Property(f"{Order} has {String:status}")
    Order.qty = m.Property(f"{Order} has {Integer:qty}")
    m.con.executemany("INSERT INTO customer (custkey, seg) VALUES (?, ?)", customers)
    m.con.executemany("INSERT INTO orders (orderkey, custkey, status, qty) VALUES (?, ?, ?, ?)", orders)
    reference = duckdb.connect()
    reference.execute("CREATE TABLE customer (custkey INTEGER, seg VARCHAR)")
    reference.execute("CREATE TABLE orders (orderkey INTEGER, custkey INTEGER, status VARCHAR, qty INTEGER)")
    reference.executemany("INSERT INTO customer VALUES (?, ?)", customers)
    reference.executemany("INSERT INTO orders VALUES (?, ?, ?, ?)", orders)
    return m, Customer, Order, reference


def _shop_questions(m: Any, Customer: Any, Order: Any) -> dict:
    """name -> (query, hand SQL over the plain tables)."""
    O = Order.ref().optional()
    O2 = Order.ref()
    return {
        # Orders per customer, none counting 0: a customer without orders is one row whose order is NULL.
        "optional orders per customer": (
            m.where(Customer, O.custkey == Customer.custkey, O.status != "lost").select(
                Customer.custkey, agg.count(O).per(Customer).alias("n")),
            "SELECT c.custkey, COUNT(DISTINCT o.orderkey) FROM customer c LEFT JOIN orders o "
            "ON o.custkey = c.custkey AND o.status <> 'lost' GROUP BY c.custkey"),
        "optional orders, all": (
            m.where(Customer, O.custkey == Customer.custkey, O.qty > 4).select(agg.count(O).alias("n")),
            "SELECT COUNT(DISTINCT o.orderkey) FROM customer c LEFT JOIN orders o "
            "ON o.custkey = c.custkey AND o.qty > 4"),
        "optional orders, filtered count": (
            m.where(Customer, O.custkey == Customer.custkey).select(
                Customer.seg, agg.count(O).where(O.status == "open").per(Customer.seg).alias("n")),
            "SELECT c.seg, COUNT(DISTINCT o.orderkey) FILTER (WHERE o.status = 'open') FROM customer c "
            "LEFT JOIN orders o ON o.custkey = c.custkey GROUP BY c.seg"),
        # Each order finds at most one customer on the customer's key: one row per order.
        "orders per segment": (
            m.where(O2.custkey == Customer.custkey, O2.qty > 2).select(
                Customer.seg, agg.count(O2).per(Customer.seg).alias("n")),
            "SELECT c.seg, COUNT(DISTINCT o.orderkey) FROM orders o JOIN customer c ON o.custkey = c.custkey "
            "WHERE o.qty > 2 GROUP BY c.seg"),
        # A customer comes back once per order of theirs: the customers must be counted as distinct keys.
        "customers with orders, repeated": (
            m.where(O2.custkey == Customer.custkey, O2.status != "lost").select(
                Customer.seg, agg.count(Customer).per(Customer.seg).alias("n")),
            "SELECT c.seg, COUNT(DISTINCT c.custkey) FROM customer c JOIN orders o ON o.custkey = c.custkey "
            "WHERE o.status <> 'lost' GROUP BY c.seg"),
        "customers beside optional orders": (
            m.where(Customer, O.custkey == Customer.custkey).select(
                Customer.seg, agg.count(Customer).per(Customer.seg).alias("n")),
            "SELECT c.seg, COUNT(DISTINCT c.custkey) FROM customer c LEFT JOIN orders o ON o.custkey = c.custkey "
            "GROUP BY c.seg"),
    }


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("keyed", [True, False])
def test_counts_of_one_column_keys_over_joins(seed: int, keyed: bool) -> None:
    m, Customer, Order, reference = _shop(seed, keyed)
    for name, (query, sql) in _shop_questions(m, Customer, Order).items():
        assert _sorted(query_rows(query)) == _sorted(reference.execute(sql).fetchall()), name


@pytest.mark.parametrize("seed", SEEDS)
def test_optional_composite_counted_side_keeps_its_absent_rows_out(seed: int) -> None:
    # A bucket without items is one row whose item is NULL: it counts 0 items.
    rows = _rows(seed, duplicates=False)
    m, Item = _model(rows, enforced=True)
    Bucket = m.Concept("Bucket", identify_by={"grp": String})
    buckets = [("g",), ("h",), ("k",), ("empty",)]
    m.con.executemany("INSERT INTO bucket (grp) VALUES (?)", buckets)
    I = Item.ref().optional()
    query = m.where(Bucket, I.grp == Bucket.grp, I.qty > 6).select(Bucket.grp, agg.count(I).per(Bucket).alias("n"))
    reference = _reference(rows)
    reference.execute("CREATE TABLE bucket (grp VARCHAR)")
    reference.executemany("INSERT INTO bucket VALUES (?)", buckets)
    expected = reference.execute(
        "SELECT bucket.grp, COUNT(DISTINCT CAST(item.a AS VARCHAR) || '|' || item.b) FROM bucket LEFT JOIN item "
        "ON item.grp = bucket.grp AND item.qty > 6 GROUP BY bucket.grp").fetchall()
    assert _sorted(query_rows(query)) == _sorted(expected)


@pytest.mark.parametrize("through", ["model", "raw"])
def test_key_dropped_between_runs_counts_identities(through: str) -> None:
    rows = _rows(1, duplicates=False)
    m, Item = _model(rows, enforced=True)
    query = m.where(Item).select(Item.grp, agg.count(Item).per(Item.grp).alias("n"))
    per_group: dict = {}
    for a, b, grp, _qty in rows:
        per_group.setdefault(grp, set()).add((a, b))
    expected = _sorted([(grp, len(keys)) for grp, keys in per_group.items()])
    for _ in range(2):
        assert _sorted(query_rows(query)) == expected
    # Made again without its key, outside any transaction, each row twice: still the same entities.
    con = m.con if through == "model" else getattr(m.con, "_con", m.con)
    con.execute("DROP TABLE item")
    con.execute("CREATE TABLE item (a INTEGER, b VARCHAR, grp VARCHAR, qty INTEGER, id VARCHAR GENERATED "
                "ALWAYS AS (" + composite_key_sql(['"a"', '"b"']) + "))")
    con.executemany("INSERT INTO item (a, b, grp, qty) VALUES (?, ?, ?, ?)", rows + rows)
    m._bypass_requirements = True
    for _ in range(2):
        assert _sorted(query_rows(query)) == expected
