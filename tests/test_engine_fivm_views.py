"""The engine's rule-defined incremental views: created, fed and read through SQL on a plain
connection, then fed by a model's connection proxy as it intercepts ordinary writes."""
from __future__ import annotations

import datetime
import heapq
import importlib.util
import pathlib
import random
import re
import warnings

import duckdb
import pytest

_PACKAGE = importlib.util.find_spec("tolvin_duckdb")
EXTENSION = pathlib.Path(_PACKAGE.origin).resolve().parent / "marlo.duckdb_extension"

pytestmark = pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")

# The statements the package sends, verbatim.
CREATE_RECURSIVE_BOOLEAN = "SELECT marlo_create_incremental_view_recursive(?, ?, ?, 'boolean');"
CREATE_RECURSIVE = "SELECT marlo_create_incremental_view_recursive(?, ?, ?, ?);"
ADD_RULE = "SELECT marlo_add_incremental_view_rule(?, ?);"
SEED = "SELECT marlo_fivm_propagate(?, ?, 1, ?, ?);"
PROXY_BOOLEAN = "SELECT marlo_fivm_propagate(?, ?, ?, ?, 'true', false)"
PROXY_WEIGHTED = "SELECT marlo_fivm_propagate(?, ?, ?, ?, ?, false)"
READ = "SELECT * FROM marlo_fivm_view(?)"

REACH = "__fivm__reach"
REACH_SCHEMA = '"src" BIGINT, "tgt" BIGINT'
# A recursive relationship's body with its join table redirected to the view.
REACH_RULE = 'SELECT p."src", e."tgt" FROM "__fivm__reach" AS p JOIN "edges" AS e ON e."src" = p."tgt"'
REACH_BASE = 'SELECT "src", "tgt" FROM "edges"'

CLOSURE = (
    "WITH RECURSIVE r(src, tgt) AS (SELECT src, tgt FROM edges "
    "UNION SELECT r.src, e.tgt FROM r JOIN edges AS e ON e.src = r.tgt) "
    "SELECT src, tgt, 'true' FROM r ORDER BY ALL"
)


def _open() -> duckdb.DuckDBPyConnection:
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + str(EXTENSION).replace("'", "''") + "';")
    return con


@pytest.fixture
def con() -> duckdb.DuckDBPyConnection:
    connection = _open()
    yield connection
    connection.close()


def read(con, view: str) -> list[tuple]:
    return con.execute(READ, [view]).fetchall()


def create_reach(con) -> None:
    con.execute("CREATE TABLE edges(src BIGINT, tgt BIGINT)")
    assert con.execute(CREATE_RECURSIVE_BOOLEAN, [REACH, REACH_SCHEMA, REACH_RULE]).fetchall() == [(True,)]
    assert con.execute(ADD_RULE, [REACH, REACH_BASE]).fetchall() == [(True,)]


def write_both(con, op: int, rows) -> None:
    """What the proxy does for a plain write: the statement, then one propagation per row."""
    for src, tgt in rows:
        if op == 1:
            con.execute("INSERT INTO edges VALUES (?, ?)", [src, tgt])
        else:
            con.execute("DELETE FROM edges WHERE src = ? AND tgt = ?", [src, tgt])
        con.execute(PROXY_BOOLEAN, [REACH, "edges", op, [str(src), str(tgt)]]).fetchall()


# --- Boolean recursive views ---------------------------------------------------------------------


def test_recursive_view_is_the_closure_of_the_rows_it_was_sent(con):
    create_reach(con)
    # Stored before anything was propagated: the view never reads it.
    con.execute("INSERT INTO edges VALUES (100, 200)")
    assert read(con, REACH) == []
    con.execute("DELETE FROM edges")

    rng = random.Random(7)
    edges = sorted({(rng.randrange(12), rng.randrange(12)) for _ in range(30)})
    write_both(con, 1, edges)
    assert read(con, REACH) == con.execute(CLOSURE).fetchall()
    assert len(read(con, REACH)) > len(edges)

    # Retractions, one of a row never received, and a repeated insertion (a no-op).
    write_both(con, -1, edges[::3])
    con.execute(PROXY_BOOLEAN, [REACH, "edges", -1, ["40", "41"]]).fetchall()
    con.execute(PROXY_BOOLEAN, [REACH, "edges", 1, [str(v) for v in edges[1]]]).fetchall()
    assert read(con, REACH) == con.execute(CLOSURE).fetchall()

    write_both(con, -1, [e for i, e in enumerate(edges) if i % 3])
    assert read(con, REACH) == []


# Rule sets of one recursive view over edges(src, tgt), nodes(id) and blocked(id), with the closure each
# stands for written as a plain recursive query over the stored tables.
_PLAIN_STEP = 'SELECT p."src", e."tgt" FROM "__fivm__reach" AS p JOIN "edges" AS e ON e."src" = p."tgt"'
_NODES_BASE = (
    'SELECT a."id", b."id" FROM "nodes" AS a JOIN "edges" AS e ON e."src" = a."id" '
    'JOIN "nodes" AS b ON b."id" = e."tgt"'
)
_NODES_STEP = (
    'SELECT a."id", c."id" FROM "nodes" AS a JOIN "__fivm__reach" AS p ON p."src" = a."id" '
    'JOIN "nodes" AS b ON p."tgt" = b."id" JOIN "edges" AS e ON e."src" = b."id" JOIN "nodes" AS c ON e."tgt" = c."id"'
)
_UNBLOCKED_STEP = _PLAIN_STEP + ' WHERE NOT EXISTS (SELECT 1 FROM "blocked" AS b WHERE b."id" = e."tgt")'
_SHAPES = {
    # Every rule reads each table once: writes are followed.
    "closure": (REACH_BASE, _PLAIN_STEP, "SELECT src, tgt FROM edges", "SELECT r.src, e.tgt FROM r JOIN edges e ON e.src = r.tgt"),
    # The rules read nodes two and three times: a write to nodes builds the answer anew, one to edges is followed.
    "through nodes": (
        _NODES_BASE,
        _NODES_STEP,
        "SELECT e.src, e.tgt FROM edges e JOIN nodes a ON a.id = e.src JOIN nodes b ON b.id = e.tgt",
        "SELECT r.src, e.tgt FROM r JOIN edges e ON e.src = r.tgt JOIN nodes c ON c.id = e.tgt",
    ),
    # Only the sources in blocked extend their pairs; the start pairs are every edge, walked backwards.
    "backwards from listed sources": (
        'SELECT "tgt", "src" FROM "edges"',
        'SELECT p."src", e."src" FROM "__fivm__reach" AS p JOIN "blocked" AS s ON s."id" = p."src" '
        'JOIN "edges" AS e ON e."tgt" = p."tgt"',
        "SELECT tgt, src FROM edges",
        "SELECT r.src, e.src FROM r JOIN edges e ON e.tgt = r.tgt WHERE r.src IN (SELECT id FROM blocked)",
    ),
    # The step also ties the new end to the pair's source: only pairs back to the source are added.
    "back to the source": (
        REACH_BASE,
        _PLAIN_STEP + ' AND e."tgt" = p."src"',
        "SELECT src, tgt FROM edges",
        "SELECT r.src, e.tgt FROM r JOIN edges e ON e.src = r.tgt AND e.tgt = r.src",
    ),
    # A filter other than an equality between columns.
    "not from 3": (
        REACH_BASE,
        _PLAIN_STEP + ' WHERE e."src" <> 3',
        "SELECT src, tgt FROM edges",
        "SELECT r.src, e.tgt FROM r JOIN edges e ON e.src = r.tgt WHERE e.src <> 3",
    ),
    # A row added to blocked takes rows away: the view is evaluated whole at every reading.
    "unblocked": (
        REACH_BASE,
        _UNBLOCKED_STEP,
        "SELECT src, tgt FROM edges",
        "SELECT r.src, e.tgt FROM r JOIN edges e ON e.src = r.tgt WHERE e.tgt NOT IN (SELECT id FROM blocked)",
    ),
}


@pytest.mark.parametrize("shape", sorted(_SHAPES))
def test_a_recursive_view_read_between_writes_is_the_closure_of_the_rows_held(con, shape):
    base, step, plain_base, plain_step = _SHAPES[shape]
    for table in ("edges(src BIGINT, tgt BIGINT)", "nodes(id BIGINT)", "blocked(id BIGINT)"):
        con.execute("CREATE TABLE " + table)
    con.execute(CREATE_RECURSIVE_BOOLEAN, [REACH, REACH_SCHEMA, step]).fetchall()
    con.execute(ADD_RULE, [REACH, base]).fetchall()
    closure = (
        f"WITH RECURSIVE r(src, tgt) AS ({plain_base} UNION {plain_step}) SELECT src, tgt, 'true' FROM r ORDER BY ALL"
    )
    held = {"edges": set(), "nodes": set(), "blocked": set()}
    read_tables = {
        "closure": {"edges"},
        "through nodes": {"edges", "nodes"},
        "unblocked": {"edges", "blocked"},
        "backwards from listed sources": {"edges", "blocked"},
        "back to the source": {"edges"},
        "not from 3": {"edges"},
    }[shape]

    def write(table, op, row):
        if (row in held[table]) == (op == 1):
            return
        (held[table].add if op == 1 else held[table].discard)(row)
        marks = ", ".join("?" for _ in row)
        match = " AND ".join(f"{c} = ?" for c in ("src", "tgt")[: len(row)]) if table == "edges" else "id = ?"
        con.execute(f"INSERT INTO {table} VALUES ({marks})" if op == 1 else f"DELETE FROM {table} WHERE {match}", row)
        if table in read_tables:
            con.execute(PROXY_BOOLEAN, [REACH, table, op, [str(v) for v in row]]).fetchall()

    rng = random.Random(31)
    for node in range(8):
        write("nodes", 1, (node,))
    # Ten nodes, so edges reach beyond the nodes table; cycles and several ways to one pair are common.
    for round_ in range(40):
        for _ in range(rng.randrange(1, 5)):
            pick = rng.random()
            op = 1 if rng.random() < 0.6 else -1
            if pick < 0.75:
                write("edges", op, (rng.randrange(10), rng.randrange(10)))
            elif pick < 0.9:
                write("nodes", op, (rng.randrange(10),))
            else:
                write("blocked", op, (rng.randrange(10),))
        assert read(con, REACH) == con.execute(closure).fetchall(), (shape, round_)
    assert len(read(con, REACH)) > 10


# Steps along edges into listed nodes: kept as a closure while every key column is an integer; once they are
# text, '05' is not the node '5' although the integers are equal.
_LISTED_BASE = 'SELECT e."src", e."tgt" FROM "edges" AS e JOIN "nodes" AS n ON n."id" = e."tgt"'
_LISTED_STEP = _PLAIN_STEP + ' JOIN "nodes" AS n ON n."id" = e."tgt"'
_LISTED_CLOSURE = (
    "WITH RECURSIVE r(src, tgt) AS (SELECT CAST(e.src AS BIGINT), CAST(e.tgt AS BIGINT) FROM edges e "
    "JOIN nodes n ON n.id = e.tgt UNION SELECT r.src, CAST(e.tgt AS BIGINT) FROM r JOIN edges e ON e.src = r.tgt "
    "JOIN nodes n ON n.id = e.tgt) SELECT src, tgt, 'true' FROM r ORDER BY ALL"
)
_TO_TEXT = "ALTER TABLE nodes ALTER id TYPE VARCHAR; ALTER TABLE edges ALTER src TYPE VARCHAR; " \
    "ALTER TABLE edges ALTER tgt TYPE VARCHAR"


@pytest.mark.parametrize("change", ["altered", "altered by another connection", "re-created", "altered, rolled back"])
def test_a_view_kept_as_a_closure_follows_its_tables_columns_changing_type(con, change):
    con.execute("CREATE TABLE edges(src BIGINT, tgt BIGINT)")
    con.execute("CREATE TABLE nodes(id BIGINT)")
    con.execute(CREATE_RECURSIVE_BOOLEAN, [REACH, REACH_SCHEMA, _LISTED_STEP]).fetchall()
    con.execute(ADD_RULE, [REACH, _LISTED_BASE]).fetchall()

    def write(table, row):
        stored = con.execute(f"INSERT INTO {table} VALUES ({', '.join('?' for _ in row)}) RETURNING *", row).fetchone()
        con.execute(PROXY_BOOLEAN, [REACH, table, 1, [str(v) for v in stored]]).fetchall()

    def pairs():
        # Typed as the rules' columns are now: text once they are.
        return [(int(src), int(tgt), payload) for src, tgt, payload in read(con, REACH)]

    for row in ((1, 2), (2, 3), (3, 4)):
        write("edges", row)
    for node in (2, 3, 4):
        write("nodes", (node,))
    assert pairs() == con.execute(_LISTED_CLOSURE).fetchall()
    if change == "altered":
        con.execute(_TO_TEXT)
    elif change == "altered by another connection":
        con.cursor().execute(_TO_TEXT)
    elif change == "re-created":
        con.execute("CREATE OR REPLACE TABLE nodes AS SELECT CAST(id AS VARCHAR) AS id FROM nodes")
        con.execute("CREATE OR REPLACE TABLE edges AS SELECT CAST(src AS VARCHAR) AS src, CAST(tgt AS VARCHAR) AS tgt "
                    "FROM edges")
    else:
        con.execute("BEGIN TRANSACTION")
        con.execute(_TO_TEXT)
        con.execute("ROLLBACK")
    assert pairs() == con.execute(_LISTED_CLOSURE).fetchall(), change
    write("nodes", ("05",))
    write("edges", ("4", "5"))
    write("edges", ("05", "1"))
    expected = con.execute(_LISTED_CLOSURE).fetchall()
    assert pairs() == expected, change
    # As text, 4 -> '5' ends at no listed node and '05' starts no pair from 4; as integers they join.
    assert ((1, 5, "true") in expected) == (change == "altered, rolled back")


_KEY_RANGES = {"TINYINT": (-128, 127), "SMALLINT": (-32768, 32767), "INTEGER": (-(2**31), 2**31 - 1),
               "BIGINT": (-(2**63), 2**63 - 1)}


@pytest.mark.parametrize("key_type", sorted(_KEY_RANGES))
def test_changes_since_a_version_are_what_the_closure_gained_and_lost(con, key_type):
    con.execute(f"CREATE TABLE edges(src {key_type}, tgt {key_type})")
    con.execute(CREATE_RECURSIVE_BOOLEAN, [REACH, f'"src" {key_type}, "tgt" {key_type}', REACH_RULE]).fetchall()
    con.execute(ADD_RULE, [REACH, REACH_BASE]).fetchall()
    changes = 'SELECT *, typeof("src"), typeof("tgt") FROM marlo_fivm_view_changes(?, ?)'
    closure = "WITH RECURSIVE r(s, t) AS (SELECT src, tgt FROM edges UNION SELECT r.s, e.tgt FROM r JOIN edges e " \
        "ON e.src = r.t) SELECT s, t FROM r"
    # The type's own ends among the keys: a value written at the wrong width comes back as another number.
    low, high = _KEY_RANGES[key_type]
    keys = [low, high, 0, 1, 2, 3, 4, 5]
    (first,) = con.execute(changes, [REACH, ""]).fetchall()
    assert first[2] is None  # Nothing known yet: the reader takes the whole answer.
    version, held = first[0], set()
    rng = random.Random(7)
    for round_ in range(15):
        before = set(con.execute(closure).fetchall())
        for _ in range(rng.randrange(1, 4)):
            edge = (rng.choice(keys), rng.choice(keys))
            op = -1 if edge in held and rng.random() < 0.5 else 1
            if (edge in held) == (op == 1):
                continue
            (held.add if op == 1 else held.discard)(edge)
            write_both(con, op, [edge])
        rows = con.execute(changes, [REACH, version]).fetchall()
        markers = [row for row in rows if not row[2]]
        assert len(markers) == 1 and markers[0][2] == 0, round_
        net: dict = {}
        for _version, _round, change, src, tgt, *types in rows:
            if change:
                net[(src, tgt)] = net.get((src, tgt), 0) + change
                assert types == [key_type, key_type]
        after = set(con.execute(closure).fetchall())
        assert {pair for pair, n in net.items() if n > 0} == after - before, round_
        assert {pair for pair, n in net.items() if n < 0} == before - after, round_
        version = markers[0][0]


def test_a_view_not_kept_answers_its_changes_with_its_columns_and_no_pairs(con):
    # NOT EXISTS: the view is evaluated whole at each reading, so it keeps no changes to tell.
    con.execute("CREATE TABLE edges(src BIGINT, tgt BIGINT)")
    con.execute("CREATE TABLE blocked(id BIGINT)")
    con.execute(CREATE_RECURSIVE_BOOLEAN, [REACH, REACH_SCHEMA, _UNBLOCKED_STEP]).fetchall()
    con.execute(ADD_RULE, [REACH, REACH_BASE]).fetchall()
    write_both(con, 1, [(1, 2)])
    for since in ("", "1:0"):
        result = con.execute("SELECT * FROM marlo_fivm_view_changes(?, ?)", [REACH, since])
        assert [column[0] for column in result.description][2:] == ["__marlo_change", "src", "tgt"]
        assert [row[2:] for row in result.fetchall()] == [(None, None, None)]


def test_read_back_is_typed_for_the_sync_back_statements(con):
    create_reach(con)
    con.execute('CREATE TABLE "reach"("src" BIGINT, "tgt" BIGINT)')
    con.execute("INSERT INTO reach VALUES (9, 9)")
    write_both(con, 1, [(1, 2), (2, 3)])
    assert con.execute("DESCRIBE " + READ, [REACH]).fetchall() == [
        ("src", "BIGINT", "YES", None, None, None),
        ("tgt", "BIGINT", "YES", None, None, None),
        ("payload", "VARCHAR", "YES", None, None, None),
    ]
    con.execute('DELETE FROM "reach";')
    con.execute(
        'INSERT INTO "reach" ("src", "tgt") SELECT * EXCLUDE (payload) FROM marlo_fivm_view(?);', [REACH]
    )
    assert con.execute("SELECT * FROM reach ORDER BY ALL").fetchall() == [(1, 2), (1, 3), (2, 3)]


def test_base_tables_are_every_table_a_rule_reads(con):
    create_reach(con)
    con.execute("CREATE TABLE link(a BIGINT, b BIGINT, kind VARCHAR)")
    con.execute("CREATE TABLE kinds(kind VARCHAR)")
    con.execute("CREATE TABLE extra(a BIGINT)")
    # A table read only in a join, and one only in a subquery, are base tables too.
    con.execute(ADD_RULE, [REACH, 'SELECT l."a", l."b" FROM "link" AS l JOIN "kinds" AS k ON k."kind" = l."kind"'])
    # A rule may end in a line comment.
    con.execute(ADD_RULE, [REACH, 'SELECT 0, "src" FROM "edges" WHERE "src" IN (SELECT a FROM "Extra") -- ids'])
    for table in ["edges", '"Edges"', "main.edges", '"main"."EDGES"', "link", "kinds", "extra"]:
        assert con.execute("SELECT marlo_fivm_boolean_views_for_table(?)", [table]).fetchone()[0] == [REACH]
    assert con.execute("SELECT marlo_fivm_views_for_table(?)", [REACH]).fetchone()[0] in (None, [])

    con.execute(PROXY_BOOLEAN, [REACH, "link", 1, ["5", "6", "road"]]).fetchall()
    con.execute(PROXY_BOOLEAN, [REACH, '"main"."link"', 1, ["6", "7", "rail"]]).fetchall()
    con.execute(PROXY_BOOLEAN, [REACH, "KINDS", 1, ["road"]]).fetchall()
    write_both(con, 1, [(7, 8)])
    # link(6,7) has no kind row, so the chain 5-6-7-8 is broken at 6.
    assert read(con, REACH) == [(5, 6, "true"), (7, 8, "true")]


def test_seeds_start_the_recursion_but_are_not_rows_of_the_answer(con):
    create_reach(con)
    con.execute(SEED, [REACH, REACH, ["1", "1"], "true"]).fetchall()
    write_both(con, 1, [(1, 2), (2, 3)])
    assert read(con, REACH) == [
        (1, 2, "true"),
        (1, 3, "true"),
        (2, 3, "true"),
    ]
    # A seed a rule also derives is a row.
    write_both(con, 1, [(3, 1)])
    assert (1, 1, "true") in read(con, REACH)


# --- non-recursive views ---------------------------------------------------------------------------


def test_value_texts_are_cast_to_the_base_columns(con):
    con.execute('CREATE TABLE t(flag BOOLEAN, amount DOUBLE, "at" TIMESTAMP, label VARCHAR, n INTEGER)')
    con.execute("SELECT marlo_create_incremental_view('typed', 'SELECT * FROM t', 'boolean')").fetchall()
    # The bulk loader's form over stored rows, then the proxy's text forms.
    con.execute("INSERT INTO t VALUES (true, 2.5, '2024-01-01 00:00:00', 'a', 1), (NULL, NULL, NULL, NULL, NULL)")
    sent = con.execute(
        "SELECT marlo_fivm_propagate('typed', 't', 1, [CAST(\"flag\" AS VARCHAR), CAST(\"amount\" AS VARCHAR), "
        "CAST(\"at\" AS VARCHAR), CAST(\"label\" AS VARCHAR), CAST(\"n\" AS VARCHAR)], 'true') FROM \"t\";"
    ).fetchall()
    assert sent == [(True,), (True,)]
    con.execute(PROXY_BOOLEAN, ["typed", "t", 1, ["True", "1e1", "2024-02-03", "None", "None"]]).fetchall()
    con.execute(PROXY_BOOLEAN, ["typed", "t", 1, ["false", "NULL", "NULL", "NULL", "7"]]).fetchall()
    assert read(con, "typed") == [
        (False, None, None, "NULL", 7, "true"),
        (True, 2.5, datetime.datetime(2024, 1, 1), "a", 1, "true"),
        (True, 10.0, datetime.datetime(2024, 2, 3), "None", None, "true"),
        (None, None, None, None, None, "true"),
    ]


def test_natural_view_keeps_multiplicities_through_a_join(con):
    con.execute("CREATE TABLE orders(customer VARCHAR, item VARCHAR)")
    con.execute("CREATE TABLE items(item VARCHAR, shelf INTEGER)")
    con.execute(
        "SELECT marlo_create_incremental_view(?, ?, 'natural')",
        ["per_shelf", "SELECT o.customer, i.shelf FROM orders AS o JOIN items AS i ON i.item = o.item"],
    ).fetchall()
    for row in [["ann", "pen"], ["ann", "pen"], ["ann", "ink"], ["bob", "pen"]]:
        con.execute(PROXY_BOOLEAN, ["per_shelf", "orders", 1, row]).fetchall()
    for row in [["pen", "1"], ["ink", "1"], ["cup", "2"]]:
        con.execute(PROXY_BOOLEAN, ["per_shelf", "items", 1, row]).fetchall()
    assert read(con, "per_shelf") == [("ann", 1, 3.0), ("bob", 1, 1.0)]
    con.execute(PROXY_BOOLEAN, ["per_shelf", "orders", -1, ["ann", "pen"]]).fetchall()
    con.execute(PROXY_BOOLEAN, ["per_shelf", "orders", 1, ["bob", "cup"]]).fetchall()
    assert read(con, "per_shelf") == [("ann", 1, 2.0), ("bob", 1, 1.0), ("bob", 2, 1.0)]


@pytest.mark.parametrize(
    "select",
    [
        "SELECT a.x FROM t AS a JOIN t AS b ON a.x = b.x",
        "SELECT x FROM t WHERE x IN (SELECT x FROM main.T)",
        "WITH c AS (SELECT x FROM t) SELECT c.x FROM c JOIN c AS d ON c.x = d.x",
    ],
)
def test_a_view_naming_one_table_twice_is_refused(con, select):
    con.execute("CREATE TABLE t(x INTEGER)")
    with pytest.raises(duckdb.Error, match='names table "[tTc]" twice'):
        con.execute("SELECT marlo_create_incremental_view('twice', ?, 'natural')", [select])
    with pytest.raises(duckdb.Error, match='no incremental view named "twice"'):
        read(con, "twice")


# --- weighted views ---------------------------------------------------------------------------------

DIST = "__fivm__node__dist"
DIST_RULE = 'SELECT e."dst" FROM "__fivm__node__dist" AS p1 JOIN "road" AS e ON e."src" = p1."id"'


def shortest(seeds: dict[int, float], roads: dict[tuple[int, int], float]) -> list[tuple[int, float]]:
    """Least seed + path weight over paths of at least one edge."""
    best: dict[int, float] = {}
    queue = [(cost + w, dst) for (src, dst), w in roads.items() for s, cost in seeds.items() if src == s]
    heapq.heapify(queue)
    while queue:
        cost, node = heapq.heappop(queue)
        if node in best:
            continue
        best[node] = cost
        for (src, dst), w in roads.items():
            if src == node and dst not in best:
                heapq.heappush(queue, (cost + w, dst))
    return sorted(best.items())


def create_weighted(con, semiring: str) -> None:
    con.execute("CREATE TABLE node(id BIGINT, dist DOUBLE)")
    con.execute("CREATE TABLE road(src BIGINT, dst BIGINT, w DOUBLE)")
    con.execute(CREATE_RECURSIVE, [DIST, '"id" BIGINT', DIST_RULE, semiring]).fetchall()


def send_road(con, op: int, src: int, dst: int, w: float) -> None:
    # The proxy's host list of an int, an int and a float binds as DOUBLE[].
    con.execute(PROXY_WEIGHTED, [DIST, "road", op, [src, dst, w], w]).fetchall()


def test_tropical_view_is_the_shortest_distance_from_its_seeds(con):
    create_weighted(con, "tropical")
    con.execute(SEED, [DIST, DIST, ["0"], "0"]).fetchall()
    rng = random.Random(3)
    roads = {(rng.randrange(15), rng.randrange(15)): float(rng.randrange(1, 9)) for _ in range(40)}
    for (src, dst), w in roads.items():
        send_road(con, 1, src, dst, w)
    assert read(con, DIST) == shortest({0: 0.0}, roads)

    # An UPDATE arrives as the new row alone: it replaces the weight of the same road.
    (src, dst), _ = next(iter(roads.items()))
    roads[(src, dst)] = 0.5
    send_road(con, 1, src, dst, 0.5)
    gone = list(roads)[1:6]
    for src, dst in gone:
        send_road(con, -1, src, dst, roads.pop((src, dst)))
    con.execute(SEED, [DIST, DIST, ["4"], "2"]).fetchall()
    assert read(con, DIST) == shortest({0: 0.0, 4: 2.0}, roads)

    # The weighted bridge's copy-back reads exactly the key and the payload.
    con.execute("INSERT INTO node SELECT range, NULL FROM range(15)")
    con.execute(
        'UPDATE "node" SET "dist" = fivm.payload FROM (SELECT * FROM marlo_fivm_view(?)) AS fivm(pk_val, payload) '
        'WHERE "node"."id" = fivm.pk_val;',
        [DIST],
    )
    assert con.execute("SELECT id, dist FROM node WHERE dist IS NOT NULL ORDER BY id").fetchall() == shortest(
        {0: 0.0, 4: 2.0}, roads
    )


def test_real_view_sums_over_paths_and_refuses_a_growing_cycle(con):
    create_weighted(con, "real")
    con.execute(SEED, [DIST, DIST, [1], 3]).fetchall()
    for src, dst, w in [(1, 2, 2.0), (1, 3, 1.0), (2, 4, 1.0), (3, 4, 4.0), (4, 5, 0.5)]:
        send_road(con, 1, src, dst, w)
    assert read(con, DIST) == [(2, 6.0), (3, 3.0), (4, 18.0), (5, 9.0)]

    send_road(con, 1, 5, 6, 2.0)
    send_road(con, 1, 6, 5, 2.0)
    with pytest.raises(duckdb.Error, match="real fixpoint did not converge"):
        read(con, DIST)
    send_road(con, -1, 6, 5, 2.0)
    assert read(con, DIST)[-1] == (6, 18.0)


# --- refusals, lifetime --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "sql, params, message",
    [
        (READ, ["nope"], 'marlo_fivm_view: no incremental view named "nope" exists'),
        (ADD_RULE, ["nope", "SELECT 1"], 'no incremental view named "nope" exists'),
        (PROXY_BOOLEAN, [REACH, "node", 1, ["1"]], 'is a table no rule of view "__fivm__reach" reads'),
        (CREATE_RECURSIVE, ["w", '"id" BIGINT', REACH_RULE, "tropical"], "must have the edge-join shape"),
        (CREATE_RECURSIVE, ["w", REACH_SCHEMA, REACH_RULE, "natural"], "must have the edge-join shape"),
        (CREATE_RECURSIVE, ["w", REACH_SCHEMA, REACH_RULE, "fuzzy"], "unknown semiring 'fuzzy'"),
        (CREATE_RECURSIVE, ["w", '"a" INT); DROP TABLE edges; --', REACH_RULE, "boolean"], "is not an SQL type"),
        (CREATE_RECURSIVE, ["w", REACH_SCHEMA, REACH_RULE + "; DROP TABLE edges", "boolean"], "one SELECT"),
        (CREATE_RECURSIVE, [DIST, '"id" BIGINT', DIST_RULE.replace('"road"', '"nowhere"'), "real"], "not a table"),
        (CREATE_RECURSIVE, [DIST, '"id" BIGINT', DIST_RULE.replace('e."dst"', 'e."to"'), "real"], 'no column "to"'),
        ("SELECT marlo_create_incremental_view('w', 'SELECT * FROM edges', 'real')", [], 'must use "natural"'),
        # A rule that reads a view would wait on the engine's own connection: refused, not hung.
        (ADD_RULE, [REACH, "SELECT * FROM marlo_fivm_view('__fivm__reach')"], "could not read which tables"),
    ],
)
def test_refusals_name_the_problem_and_register_nothing(con, sql, params, message):
    create_reach(con)
    con.execute("CREATE TABLE road(src BIGINT, dst BIGINT, w DOUBLE)")
    with pytest.raises(duckdb.Error, match=re.escape(message)):
        con.execute(sql, params).fetchall()
    assert con.execute("SELECT count(*) FROM edges").fetchone() == (0,)
    for table in ["edges", "road"]:
        views = con.execute("SELECT marlo_fivm_views_for_table(?)", [table]).fetchone()[0] or []
        assert views == ([REACH] if table == "edges" else [])


def test_views_outlive_a_catalog_clear_and_a_retry_keeps_their_state(con):
    create_reach(con)
    write_both(con, 1, [(1, 2), (2, 3)])
    con.execute("SELECT marlo_clear_catalog()").fetchall()
    assert read(con, REACH) == con.execute(CLOSURE).fetchall()

    # The bridge's retry after a partial failure: create and add the base rule again.
    # Until its base rule is back the recursion has nothing to start from, but the edges are kept.
    con.execute(CREATE_RECURSIVE_BOOLEAN, [REACH, REACH_SCHEMA, REACH_RULE]).fetchall()
    assert read(con, REACH) == []
    con.execute(ADD_RULE, [REACH, REACH_BASE]).fetchall()
    assert read(con, REACH) == con.execute(CLOSURE).fetchall()

    other = _open()
    try:
        with pytest.raises(duckdb.Error, match="no incremental view named"):
            read(other, REACH)
    finally:
        other.close()


# --- through a model's connection proxy -----------------------------------------------------------------


@pytest.fixture
def model():
    import tolvin_duckdb

    built = tolvin_duckdb.Model()
    built.con.execute("CREATE TABLE edges(src BIGINT, tgt BIGINT)")
    built.con.execute(CREATE_RECURSIVE_BOOLEAN, [REACH, REACH_SCHEMA, REACH_RULE]).fetchall()
    built.con.execute(ADD_RULE, [REACH, REACH_BASE]).fetchall()
    return built


def test_proxy_writes_reach_the_view(model):
    con = model.con
    steps = [
        ("INSERT INTO edges VALUES (1, 2)", []),
        ("INSERT INTO edges (tgt, src) VALUES (?, ?)", [3, 2]),
        ("INSERT INTO edges SELECT 3, 4", []),
        ("INSERT INTO edges VALUES (4, 1)", []),
        ("DELETE FROM edges WHERE src = 4 AND tgt = 1", []),
        ("UPDATE edges SET tgt = 5 WHERE src = 3", []),
        # The WHERE reads the statement's own CTE, with parameters on both sides of the SET.
        ("WITH c AS (SELECT ? AS s) UPDATE edges SET tgt = ? WHERE src IN (SELECT s FROM c) AND tgt > ?", [2, 6, 0]),
        ("DELETE FROM edges WHERE src = ? AND tgt = ?", [1, 2]),
    ]
    for sql, params in steps:
        con.execute(sql, params)
        assert read(con, REACH) == con.execute(CLOSURE).fetchall(), sql
    con.executemany("INSERT INTO edges VALUES (?, ?)", [[5, 6], [6, 2]])
    assert read(con, REACH) == con.execute(CLOSURE).fetchall()
    assert (2, 6, "true") in read(con, REACH)


def test_writes_reach_a_rule_added_later_over_a_table_written_before(model):
    con = model.con
    con.execute("CREATE TABLE nodes(id BIGINT)")
    # Written while no view reads the table: nothing to send.
    con.execute("INSERT INTO edges VALUES (1, 2)")
    con.execute("INSERT INTO nodes VALUES (7)")
    con.execute(ADD_RULE, [REACH, 'SELECT n."id", n."id" FROM "nodes" AS n']).fetchall()
    con.execute("INSERT INTO nodes VALUES (2)")
    con.execute("DELETE FROM nodes WHERE id = 7")
    # The rows nodes held before the rule never reached the view; those written after it did.
    assert read(con, REACH) == [(1, 2, "true"), (2, 2, "true")]


@pytest.mark.parametrize("road", ["execute", "sql", "query"])
@pytest.mark.parametrize("statement", ["TRUNCATE edges", 'truncate table "edges";', "DELETE FROM edges WHERE src > 0"])
def test_a_write_that_empties_the_table_empties_the_view(model, road, statement):
    model.con.execute("INSERT INTO edges VALUES (1, 2), (2, 3)")
    assert read(model.con, REACH) == [(1, 2, "true"), (1, 3, "true"), (2, 3, "true")]
    getattr(model.con, road)(statement)
    assert model.con.execute("SELECT count(*) FROM edges").fetchall() == [(0,)]
    assert read(model.con, REACH) == []


@pytest.mark.parametrize(
    "statement",
    [
        "UPDATE edges SET tgt = s.n FROM (SELECT 4 AS n) AS s WHERE edges.src = 2",
        "INSERT INTO edges SELECT tgt, tgt + 1 FROM edges WHERE src = 2 RETURNING 1",
    ],
)
def test_a_write_the_proxy_cannot_read_row_by_row_sends_the_table_anew(model, statement):
    con = model.con
    con.execute("INSERT INTO edges VALUES (1, 2), (2, 3)")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        con.execute("BEGIN TRANSACTION")
        con.execute(statement)
        con.execute("INSERT INTO edges VALUES (4, 5)")
        con.execute("COMMIT")
    assert read(con, REACH) == con.execute(CLOSURE).fetchall()
    text = " ".join(str(w.message) for w in caught)
    assert "could not determine which rows" in text and "was sent the table's rows anew" in text
    assert "out of step" not in text


@pytest.mark.parametrize(
    "alter, refused",
    [
        ("ALTER TABLE edges ADD COLUMN w DOUBLE", False),
        ("ALTER TABLE main.edges ADD COLUMN w DOUBLE", False),
        # Not read as a change of `edges` (a statement before it may change where names resolve): the first
        # wider row is refused, then the table is sent anew.
        ("CREATE SCHEMA other; ALTER TABLE edges ADD COLUMN w DOUBLE", True),
    ],
)
def test_a_view_follows_its_table_after_the_table_gains_a_column(model, alter, refused):
    con = model.con
    con.execute("INSERT INTO edges VALUES (1, 2)")
    con.execute(alter)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        con.execute("BEGIN TRANSACTION")
        con.execute("INSERT INTO edges VALUES (2, 3, 1.0)")
        # The caller's transaction goes on whatever the view made of the row.
        con.execute("INSERT INTO edges VALUES (3, 4, 2.0)")
        con.execute("COMMIT")
    text = " ".join(str(w.message) for w in caught)
    if refused:
        assert "marlo: F-IVM view '__fivm__reach' was not maintained for a write to 'edges'" in text
        assert "was sent the table's rows anew" in text
        assert "has 3 values, but earlier rows had 2" in text
        assert [f["recovered"] for f in model.fivm_propagation_failures] == [True]
    else:
        assert "F-IVM" not in text
    assert read(con, REACH) == con.execute(CLOSURE).fetchall()
    assert len(read(con, REACH)) == 6


@pytest.mark.filterwarnings("ignore:marlo. F-IVM view\\(s\\) .* were created over base tables that already hold rows")
def test_a_reference_written_by_define_reaches_a_view_over_its_column():
    # The fact loader writes a reference with a subquery in its SET; the view must see the row change.
    import tolvin_duckdb
    from tolvin_duckdb.fivm import fivm_bulk_load
    from tolvin_duckdb.types import Integer

    m = tolvin_duckdb.Model()
    Dept = m.Concept("Dept", identify_by={"id": Integer})
    Emp = m.Concept("Emp", identify_by={"id": Integer})
    Emp.dept = m.Property(f"{Emp} works in {Dept}")
    m.define(Dept.new(id=1), Dept.new(id=2), Emp.new(id=7))
    m.con.execute("SELECT marlo_create_incremental_view('staff', 'SELECT id, dept_id FROM emp', 'boolean')").fetchall()
    fivm_bulk_load(m.con, "staff", "emp")
    m.define(Emp.lookup(id=7).dept(Dept.lookup(id=2)))
    assert read(m.con, "staff") == [(7, 2, "true")]
    assert not getattr(m, "fivm_propagation_failures", None)


@pytest.mark.parametrize("edge_table", ['ro"ad', "Ro ad"])
def test_weighted_view_over_an_edge_table_whose_name_needs_quoting(con, edge_table):
    # The name reaches the engine as DuckDB reports it: quotes, blanks and dots are part of it.
    quoted = '"' + edge_table.replace('"', '""') + '"'
    con.execute(f"CREATE TABLE {quoted}(src BIGINT, dst BIGINT, w DOUBLE)")
    rule = f'SELECT e."dst" FROM "{DIST}" AS p1 JOIN {quoted} AS e ON e."src" = p1."id"'
    assert con.execute(CREATE_RECURSIVE, [DIST, '"id" BIGINT', rule, "tropical"]).fetchall() == [(True,)]
    con.execute(SEED, [DIST, DIST, ["0"], "0"]).fetchall()
    con.execute(PROXY_WEIGHTED, [DIST, quoted, 1, [0, 1, 2.5], 2.5]).fetchall()
    con.execute(PROXY_WEIGHTED, [DIST, edge_table, 1, [1, 2, 1.0], 1.0]).fetchall()
    assert read(con, DIST) == shortest({0: 0.0}, {(0, 1): 2.5, (1, 2): 1.0})
