"""Rule bodies join a concept table only where a row's end is not already known to be a member: the end of a bridge
that the program itself fills with members, or a column under a FOREIGN KEY that DuckDB enforces. Rows whose ends
are not members (an edge to nobody, a person deleted after an evaluation, a bridge another rule fills with other
entities' keys) must derive exactly what joining the concept table derives; the expected rows are computed here."""
from __future__ import annotations

import pytest

from test_engine_datalog_rounds import EXTENSION, P, Q, R, REACH_BASE, REACH_STEP, _closure, _open, register, rule

pytestmark = pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")

PEOPLE = set(range(8))
ROBOTS = {100, 101}
# 9 and 100 are nobody's ids as people: the edges through them lead nowhere
KNOWS = {(0, 1), (1, 2), (2, 3), (3, 9), (9, 4), (4, 5), (5, 0), (6, 100), (100, 7), (7, 6), (3, 6)}
OWNS = {(1, 100), (6, 101)}

# far(p, r) <- reach(p, q), reach(q, r): a later stratum reading the derived bridge at both ends
FAR = rule("far", "[14,far,p,[5,,r]]", "[14,reach,p,[5,,q]][14,reach,q,[5,,r]]", P + Q + R)
# pings(p, b) <- owns(p, b): robots' keys into the same table as reach, so its target end is not only people
PINGS = rule("pings", "[14,pings,p,[5,,b]]", "[14,owns,p,[5,,b]]", P + "[0,b,Robot]")


def _connect(road: str, enforced: bool):
    con = _open()
    con.execute(f"SET marlo_datalog_in_memory = {str(road == 'in_memory').lower()}")
    con.execute("CREATE TABLE person(id INTEGER PRIMARY KEY)")
    con.execute("CREATE TABLE robot(id INTEGER PRIMARY KEY)")
    key = " REFERENCES person(id)" if enforced else ""
    con.execute(f"CREATE TABLE knows(src INTEGER{key}, dst INTEGER{key})")
    for table in ("reach", "far", "owns"):
        con.execute(f"CREATE TABLE {table}(src INTEGER, dst INTEGER)")
    con.execute("INSERT INTO person SELECT * FROM unnest(?)", [sorted(PEOPLE)])
    con.execute("INSERT INTO robot SELECT * FROM unnest(?)", [sorted(ROBOTS)])
    for concept, table in (("Person", "person"), ("Robot", "robot")):
        con.execute("SELECT marlo_register_concept(?, ?, ?, ?);", [concept, table, "id", ""]).fetchall()
        con.execute("SELECT marlo_register_property(?, ?, ?);", [concept, "id", "id"]).fetchall()
    for name, target, table in (
        ("knows", "Person", "knows"),
        ("reach", "Person", "reach"),
        ("far", "Person", "far"),
        ("owns", "Robot", "owns"),
        ("pings", "Robot", "reach"),
    ):
        con.execute(
            "SELECT marlo_register_relationship(?, ?, ?, ?);", ["Person", name, target, f"JT:{table}:src:dst"]
        ).fetchall()
    return con


def _load(con, table: str, rows: set[tuple[int, int]]) -> None:
    con.execute(f"DELETE FROM {table}")
    if rows:
        con.executemany(f"INSERT INTO {table} VALUES (?, ?)", sorted(rows))


def _rows(con, table: str) -> set[tuple[int, int]]:
    return set(con.execute(f"SELECT src, dst FROM {table}").fetchall())


def _expected(people: set[int], knows: set[tuple[int, int]], pings: bool) -> tuple[set, set]:
    """reach and far as joining every variable's concept table gives them."""
    reach = _closure({(a, b) for a, b in knows if a in people and b in people})
    far = {(a, d) for a, b in reach for c, d in reach if b == c}
    stored = reach | ({(a, b) for a, b in OWNS if a in people and b in ROBOTS} if pings else set())
    return stored, far


def _evaluate(con) -> None:
    con.execute("SELECT count(*) FROM marlo_evaluate_datalog_rules()").fetchall()


@pytest.mark.parametrize("road", ["in_memory", "sql"])
@pytest.mark.parametrize("pings", [False, True], ids=["people-only", "robots-too"])
def test_ends_that_are_no_members_derive_nothing(road, pings):
    con = _connect(road, enforced=False)
    _load(con, "knows", KNOWS)
    _load(con, "owns", OWNS)
    register(con, REACH_BASE, REACH_STEP, FAR, *([PINGS] if pings else []))
    _evaluate(con)
    assert (_rows(con, "reach"), _rows(con, "far")) == _expected(PEOPLE, KNOWS, pings)
    # a person deleted after an evaluation: the rebuilt rows must not pass through them, though edges still do
    con.execute("DELETE FROM person WHERE id IN (2, 6)")
    _evaluate(con)
    assert (_rows(con, "reach"), _rows(con, "far")) == _expected(PEOPLE - {2, 6}, KNOWS, pings)


@pytest.mark.parametrize("road", ["in_memory", "sql"])
def test_enforced_keys_are_read_again_after_the_table_is_made_anew(road):
    con = _connect(road, enforced=True)
    members = {(a, b) for a, b in KNOWS if a in PEOPLE and b in PEOPLE}
    _load(con, "knows", members)
    register(con, REACH_BASE, REACH_STEP, FAR)
    _evaluate(con)
    assert (_rows(con, "reach"), _rows(con, "far")) == _expected(PEOPLE, members, False)
    # the same table without its constraint now holds edges to nobody
    con.execute("DROP TABLE knows")
    con.execute("CREATE TABLE knows(src INTEGER, dst INTEGER)")
    _load(con, "knows", KNOWS)
    _evaluate(con)
    assert (_rows(con, "reach"), _rows(con, "far")) == _expected(PEOPLE, KNOWS, False)


def _fixpoint(edges: set[tuple[int, int]], grow) -> set[tuple[int, int]]:
    result = set(edges)
    while True:
        new = grow(result) - result
        if not new:
            return result
        result |= new


# reach(p, r) <- reach(p, q), knows(q, r), p.id < 4: only some sources extend their pairs
STEP_FROM_FEW = rule(
    "step_few", "[14,reach,p,[5,,r]]", "[14,reach,p,[5,,q]][14,knows,q,[5,,r]][2,%3C,,[1,id,p][5,,4]]", P + Q + R
)
# reach(p, r) <- knows(p, q), reach(q, r), r.id > 1: only some targets are reached from further back
FRONT_TO_FEW = rule(
    "front_few", "[14,reach,p,[5,,r]]", "[14,knows,p,[5,,q]][14,reach,q,[5,,r]][2,%3E,,[1,id,r][5,,1]]", P + Q + R
)
FRONT = rule("front", "[14,reach,p,[5,,r]]", "[14,knows,p,[5,,q]][14,reach,q,[5,,r]]", P + Q + R)


@pytest.mark.parametrize(
    "step, grow",
    [
        (REACH_STEP, lambda r, e: {(a, d) for a, b in r for c, d in e if b == c}),
        (STEP_FROM_FEW, lambda r, e: {(a, d) for a, b in r for c, d in e if b == c and a < 4}),
        (FRONT, lambda r, e: {(a, d) for a, b in e for c, d in r if b == c}),
        (FRONT_TO_FEW, lambda r, e: {(a, d) for a, b in e for c, d in r if b == c and d > 1}),
    ],
    ids=["extend-target", "extend-target-filtered", "extend-source", "extend-source-filtered"],
)
def test_each_round_joins_the_step_as_the_body_does(step, grow):
    con = _connect("sql", enforced=False)
    _load(con, "knows", KNOWS)
    register(con, REACH_BASE, step)
    _evaluate(con)
    assert con.execute("SELECT method FROM marlo_datalog_last_evaluation()").fetchall() == [("sql_recursive",)]
    edges = {(a, b) for a, b in KNOWS if a in PEOPLE and b in PEOPLE}
    assert _rows(con, "reach") == _fixpoint(edges, lambda r: grow(r, edges))


def _evaluate_reading_types(con) -> int:
    """Evaluates, answering how many statements of the evaluation read column types from the catalog."""
    con.execute("CALL enable_logging('QueryLog')")
    try:
        _evaluate(con)
    finally:
        con.execute("CALL disable_logging()")
    reads = con.execute(
        "SELECT count(*) FROM duckdb_logs WHERE type = 'QueryLog' AND message ILIKE '%pragma_table_info%'"
    ).fetchone()[0]
    con.execute("CALL truncate_duckdb_logs()")
    return reads


def test_column_types_are_read_again_only_after_the_catalog_changes():
    con = _connect("sql", enforced=False)
    _load(con, "knows", KNOWS)
    register(con, REACH_BASE, REACH_STEP, FAR)
    assert _evaluate_reading_types(con) == 1
    assert _evaluate_reading_types(con) == 0
    # reach made again with other types and registered again: the catalog moved, the types are read anew
    con.execute("DROP TABLE reach")
    con.execute("CREATE TABLE reach(src BIGINT, dst BIGINT)")
    con.execute(
        "SELECT marlo_register_relationship(?, ?, ?, ?);", ["Person", "reach", "Person", "JT:reach:src:dst"]
    ).fetchall()
    assert _evaluate_reading_types(con) == 1
    assert (_rows(con, "reach"), _rows(con, "far")) == _expected(PEOPLE, KNOWS, False)
    assert _evaluate_reading_types(con) == 0
