"""The engine's Datalog functions, driven through SQL on a real DuckDB connection with hand-written rule envelopes."""
from __future__ import annotations

import os
import pathlib
import threading
import time

import duckdb
import pytest

import tolvin_duckdb

EXTENSION = pathlib.Path(
    os.environ.get("MARLO_EXTENSION") or pathlib.Path(tolvin_duckdb.__file__).resolve().parent / "marlo.duckdb_extension"
)

pytestmark = pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")

TROPICAL = "[24,tropical,MIN,[6,%2B,weight][5,zero_literal,%27Infinity%27%3A%3ADOUBLE][5,p_stable,1][5,absorptive,0]]"
COUNTING = "[24,counting,SUM,[6,%2A,weight][5,zero_literal,0][5,p_stable,][5,absorptive,0]]"


def body(filters: str, concepts: str) -> str:
    return f"[9,,,[10,,,][11,,,{filters}][12,,,][13,,,{concepts}][15,,,]]"


def rule(name: str, heads: str, filters: str, concepts: str, semiring: str = "") -> str:
    return f"[22,{name},,{heads}{body(filters, concepts)}{semiring}]"


P = "[0,p,Person]"
Q = "[0,q,Person]"
R = "[0,r,Person]"

# knows(p, q) -> reach(p, q); reach(p, q), knows(q, r) -> reach(p, r)
REACH_BASE = rule("reach_base", "[14,reach,p,[5,,q]]", "[14,knows,p,[5,,q]]", P + Q)
REACH_STEP = rule(
    "reach_step", "[14,reach,p,[5,,r]]", "[14,reach,p,[5,,q]][14,knows,q,[5,,r]]", P + Q + R
)
# dist(1) = 0; dist(x) = min(dist(y) + w) over knows(y, x) with weight w
DIST_BASE = rule(
    "dist_base", "[2,%3D,,[1,dist,p][5,,0]]", "[2,%3D,,[1,id,p][5,,1]]", P, TROPICAL
)
DIST_STEP = rule(
    "dist_step",
    "[2,%3D,,[1,dist,q][6,min,,[2,%2B,,[1,dist,p][0,w,Primitive]]]]",
    "[27,knows,p,[5,,q][0,w,Primitive]]",
    P + Q + "[0,w,Primitive]",
    TROPICAL,
)


def _open() -> duckdb.DuckDBPyConnection:
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + str(EXTENSION).replace("'", "''") + "';")
    return con


@pytest.fixture
def con() -> duckdb.DuckDBPyConnection:
    """Persons 1..5; knows 1->2 (1), 2->3 (1), 3->1 (5), 1->3 (5), 4->5 (2); person 5 has no outgoing edge."""
    connection = _open()
    connection.execute(
        "CREATE TABLE person(id INTEGER PRIMARY KEY, age INTEGER, dist DOUBLE, isolated BOOLEAN, "
        "paths BIGINT, manager_id INTEGER, a BOOLEAN, b BOOLEAN)"
    )
    connection.execute(
        "INSERT INTO person (id, age) VALUES (1, 40), (2, 17), (3, 30), (4, 12), (5, 70)"
    )
    connection.execute("CREATE TABLE knows(src INTEGER, dst INTEGER, w DOUBLE, PRIMARY KEY (src, dst))")
    connection.execute("INSERT INTO knows VALUES (1, 2, 1), (2, 3, 1), (3, 1, 5), (1, 3, 5), (4, 5, 2)")
    connection.execute("CREATE TABLE reach(src INTEGER, dst INTEGER, PRIMARY KEY (src, dst))")
    connection.execute("CREATE TABLE adult(id INTEGER PRIMARY KEY, since INTEGER)")
    connection.execute("INSERT INTO adult VALUES (5, 1970)")
    for args in [["Person", "person", "id", ""], ["Adult", "adult", "id", ""]]:
        connection.execute("SELECT marlo_register_concept(?, ?, ?, ?);", args).fetchall()
    for prop in ["id", "age", "dist", "isolated", "paths", "a", "b"]:
        connection.execute("SELECT marlo_register_property(?, ?, ?);", ["Person", prop, prop]).fetchall()
    connection.execute("SELECT marlo_register_property(?, ?, ?);", ["Adult", "since", "since"]).fetchall()
    for name, target, mapping in [
        ("knows", "Person", "JT:knows:src:dst#w"),
        ("reach", "Person", "JT:reach:src:dst"),
        ("manager", "Person", "FK:manager_id"),
    ]:
        connection.execute(
            "SELECT marlo_register_relationship(?, ?, ?, ?);", ["Person", name, target, mapping]
        ).fetchall()
    yield connection
    connection.close()


def register(con, *rules: str) -> None:
    for text in rules:
        name = text.split(",")[1]
        con.execute("SELECT marlo_register_datalog_rule(?, ?);", [name, text]).fetchall()


def evaluate(con) -> None:
    con.execute("SELECT marlo_evaluate_datalog_rules();").fetchall()


def evaluate_as_set(con) -> None:
    """The table form of the evaluation, which reads the connection's settings."""
    con.execute("SELECT count(*) FROM marlo_evaluate_datalog_rules()").fetchall()


def closure(con) -> set[tuple[int, int]]:
    return set(con.execute("SELECT src, dst FROM reach").fetchall())


@pytest.mark.parametrize("keep", [True, False])
def test_transitive_closure_rebuilds_the_bridge(con, keep):
    con.execute(f"SET marlo_datalog_keep_stored_rows = {keep}")
    # Stored by the user: a fact the closure grows from; rebuilt from the rules alone, dropped.
    con.execute("INSERT INTO reach VALUES (5, 1)")
    from_the_fact = {(5, 1), (5, 2), (5, 3)} if keep else set()
    register(con, REACH_BASE, REACH_STEP)
    evaluate_as_set(con)
    cycle = {(a, b) for a in (1, 2, 3) for b in (1, 2, 3)}
    assert closure(con) == cycle | {(4, 5)} | from_the_fact
    # a data change and a second evaluation: the bridge follows the data, nothing derived by the last pass lingers
    con.execute("DELETE FROM knows WHERE src = 3 AND dst = 1")
    evaluate_as_set(con)
    assert closure(con) == {(1, 2), (1, 3), (2, 3), (4, 5)} | from_the_fact


def test_tropical_shortest_path(con):
    register(con, DIST_BASE, DIST_STEP)
    evaluate(con)
    rows = dict(con.execute("SELECT id, dist FROM person").fetchall())
    # 1->3 directly costs 5, through 2 costs 2; 4 and 5 are unreachable from 1
    assert rows == {1: 0.0, 2: 1.0, 3: 2.0, 4: None, 5: None}


def test_bridge_heads_with_values_index_keys_and_qualified_ends(con):
    con.execute("CREATE TABLE best(src INTEGER, dst INTEGER, w DOUBLE, PRIMARY KEY (src, dst))")
    con.execute("CREATE TABLE tags(source_id INTEGER, kind VARCHAR, tag VARCHAR, PRIMARY KEY (source_id, kind))")
    con.execute("CREATE TABLE link(source_id VARCHAR, target_id VARCHAR, PRIMARY KEY (source_id, target_id))")
    for name, target, mapping in [
        ("best", "Person", "JT:best:src:dst#w"),
        ("tag", "", "JV:tags:source_id:tag!kind"),
        ("link", "Person", "JT:link:source_id:target_id@qq"),
    ]:
        con.execute(
            "SELECT marlo_register_relationship(?, ?, ?, ?);", ["Person", name, target, mapping]
        ).fetchall()
    w, v = "[0,w,Primitive]", "[0,v,Primitive]"
    register(
        con,
        # best(p, q) = min over paths of the summed weights: a valued bridge combined by MIN
        rule("best_edge", f"[27,best,p,[5,,q]{w}]", f"[27,knows,p,[5,,q]{w}]", P + Q + w, TROPICAL),
        rule(
            "best_path",
            f"[27,best,p,[5,,r][6,min,,[2,%2B,,{w}{v}]]]",
            f"[27,best,p,[5,,q]{w}][27,knows,q,[5,,r]{v}]",
            P + Q + R + w + v,
            TROPICAL,
        ),
        # a value bridge with an index key
        rule("tag", "[2,%3D,,[1,tag,p[5,,%27age%27]][6,concat,,[5,,%27a%27][1,age,p]]]", "", P),
        # both ends store the hierarchy-global key
        rule("link", "[14,link,p,[5,,q]]", "[14,knows,p,[5,,q]]", P + Q),
    )
    evaluate(con)
    edges = con.execute("SELECT src, dst, w FROM knows").fetchall()
    nodes = {1, 2, 3, 4, 5}
    inf = float("inf")
    dist = {(a, b): inf for a in nodes for b in nodes}
    for a, b, weight in edges:
        dist[a, b] = min(dist[a, b], weight)
    for k in nodes:
        for a in nodes:
            for b in nodes:
                dist[a, b] = min(dist[a, b], dist[a, k] + dist[k, b])
    expected = {pair: d for pair, d in dist.items() if d < inf}
    assert {(a, b): d for a, b, d in con.execute("SELECT * FROM best").fetchall()} == expected
    assert con.execute("SELECT * FROM tags WHERE source_id <= 2 ORDER BY 1").fetchall() == [
        (1, "age", "a40"),
        (2, "age", "a17"),
    ]
    assert ("Person:1", "Person:2") in con.execute("SELECT * FROM link").fetchall()
    assert con.execute("SELECT count(*) FROM link").fetchone() == (len(edges),)


EVERYONE = {1, 2, 3, 4, 5}


def test_an_aggregate_the_head_does_not_fold_is_grouped_by_the_head_and_its_index_key(con):
    # Per person over the people they know (ages 1:40, 2:17, 3:30, 5:70): the median age, and how many
    # are known with a weight above 1. Person 2 knows only person 3, with weight 1: a count of 0.
    con.execute("CREATE TABLE stats(source_id INTEGER, kind VARCHAR, v DOUBLE, PRIMARY KEY (source_id, kind))")
    con.execute("SELECT marlo_register_relationship(?, ?, ?, ?);", ["Person", "stat", "", "JV:stats:source_id:v!kind"])
    w = "[0,w,Primitive]"
    register(
        con,
        rule("stat_median", "[2,%3D,,[1,stat,p[5,,%27median%27]][6,median,,[1,age,q]]]",
             f"[27,knows,p,[5,,q]{w}]", P + Q + w),
        rule("stat_heavy", f"[2,%3D,,[1,stat,p[5,,%27heavy%27]][6,count,,{Q}[11,,,[2,%3E,,{w}[5,,1]]]]]",
             f"[27,knows,p,[5,,q]{w}]", P + Q + w),
    )
    evaluate(con)
    assert dict(((s, k), v) for s, k, v in con.execute("SELECT * FROM stats").fetchall()) == {
        (1, "median"): 23.5, (2, "median"): 30.0, (3, "median"): 40.0, (4, "median"): 70.0,
        (1, "heavy"): 1.0, (2, "heavy"): 0.0, (3, "heavy"): 1.0, (4, "heavy"): 1.0,
    }


@pytest.mark.parametrize(
    "heads, filters, concepts, query, expected",
    [
        # a target that only the head names ranges over all persons, once per row of the body
        (
            "[14,reach,p,[5,,Person_7]]",
            "[2,%3C%3D,,[1,id,p][5,,2]]",
            P,
            "SELECT src, dst FROM reach",
            {(a, b) for a in (1, 2) for b in EVERYONE},
        ),
        # declared by the body but mentioned by no filter: the same cross product
        (
            "[14,reach,p,[5,,q]]",
            "[2,%3C%3D,,[1,id,p][5,,2]]",
            P + Q,
            "SELECT src, dst FROM reach",
            {(a, b) for a in (1, 2) for b in EVERYONE},
        ),
        # both ends free over an empty body, the concept's name in lower case
        ("[14,reach,person_3,[5,,Person_4]]", "", "", "SELECT src, dst FROM reach", {(a, b) for a in EVERYONE for b in EVERYONE}),
        # a head variable that a filter binds through its relationship path is bound by that path alone
        (
            "[14,reach,p,[5,,q]]",
            "[0,q,Person[1,knows,p]]",
            P,
            "SELECT src, dst FROM reach",
            {(1, 2), (2, 3), (3, 1), (1, 3), (4, 5)},
        ),
        # a property head whose value comes from the body
        (
            "[2,%3D,,[1,dist,Person_2][1,age,p]]",
            "[2,%3D,,[1,id,p][5,,4]]",
            P,
            "SELECT id, dist FROM person",
            {(i, 12.0) for i in EVERYONE},
        ),
        # a bare concept goes by its table's name
        ("[2,%3D,,[1,isolated,person][5,,True]]", "", "", "SELECT id, isolated FROM person", {(i, True) for i in EVERYONE}),
        # entity creation from a free reference: existing entities keep their columns
        (
            "[25,Adult,,[7,id,,[1,id,Person_7]]]",
            "",
            "",
            "SELECT id, since FROM adult",
            {(1, None), (2, None), (3, None), (4, None), (5, 1970)},
        ),
    ],
)
def test_a_head_reference_the_body_does_not_bind_ranges_over_its_concept(con, heads, filters, concepts, query, expected):
    register(con, rule("free", heads, filters, concepts))
    evaluate(con)
    assert set(con.execute(query).fetchall()) == expected
    # ranging over the concept reads its membership: the rule reruns when persons change
    reads = {read for _, _, read in con.execute("SELECT * FROM marlo_datalog_dependencies()").fetchall()}
    assert "Person.id" in reads


def test_magic_set_run_rebuilds_only_the_asked_keys(con):
    con.execute("CREATE TABLE magic_person_reach_temp(id VARCHAR PRIMARY KEY)")
    con.execute("INSERT INTO magic_person_reach_temp VALUES ('1')")
    con.execute("SELECT marlo_register_concept(?, ?, ?, ?);", ["Magic_Person_reach", "magic_person_reach_temp", "id", ""]).fetchall()
    con.execute("SELECT marlo_register_property(?, ?, ?);", ["Magic_Person_reach", "id", "id"]).fetchall()
    # (1, 4) is stale for the asked key; the rows of other sources were derived by an earlier full run (rows the
    # rules alone rebuild: with the stored rows kept, these would be facts)
    con.execute("SET marlo_datalog_keep_stored_rows = false")
    con.execute("INSERT INTO reach VALUES (1, 4), (4, 5), (5, 1)")
    magic = "[2,%3D%3D,,[1,id,magic_ref_1][1,id,p]]"
    magic_var = "[0,magic_ref_1,Magic_Person_reach]"
    register(
        con,
        rule("reach_base", "[14,reach,p,[5,,q]]", "[14,knows,p,[5,,q]]" + magic, P + Q + magic_var),
        rule(
            "reach_step",
            "[14,reach,p,[5,,r]]",
            "[14,reach,p,[5,,q]][14,knows,q,[5,,r]]" + magic,
            P + Q + R + magic_var,
        ),
    )
    evaluate_as_set(con)
    assert closure(con) == {(1, 1), (1, 2), (1, 3), (4, 5), (5, 1)}


def test_negation_is_stratified_after_the_relation_it_negates(con):
    isolated = rule(
        "isolated",
        "[2,%3D,,[1,isolated,p][5,,True]]",
        "[6,NOT,,[14,reach,p,[5,,q]]]",
        P + Q,
    )
    # registered before the rules it depends on: the engine orders the program itself
    register(con, isolated, REACH_BASE, REACH_STEP)
    evaluate(con)
    rows = dict(con.execute("SELECT id, isolated FROM person").fetchall())
    assert rows == {1: None, 2: None, 3: None, 4: None, 5: True}


def test_negation_inside_recursion_is_refused_and_changes_nothing(con):
    a = rule("rule_a", "[2,%3D,,[1,a,p][5,,True]]", "[6,NOT,,[2,%3D,,[1,b,p][5,,True]]]", P)
    b = rule("rule_b", "[2,%3D,,[1,b,p][5,,True]]", "[6,NOT,,[2,%3D,,[1,a,p][5,,True]]]", P)
    register(con, REACH_BASE, a, b)
    with pytest.raises(duckdb.Error, match=r"not stratifiable: negation inside the recursive component \{rule_a, rule_b\}"):
        evaluate(con)
    assert closure(con) == set()


ADULTS = rule("adults", "[25,Adult,,[7,id,,[1,id,p]]]", "[2,%3E%3D,,[1,age,p][5,,18]]", P)


def adults(con) -> list:
    return con.execute("SELECT id, since FROM adult ORDER BY id").fetchall()


def test_entity_creation_takes_back_only_what_it_derived(con):
    # adult 5 (since 1970) is the user's row; the rule derives 1, 3 and 5
    register(con, ADULTS)
    evaluate(con)
    evaluate(con)
    assert adults(con) == [(1, None), (3, None), (5, 1970)]
    # 1 and 5 stop qualifying: the derived 1 goes, the loaded 5 stays; 4 starts qualifying
    con.execute("UPDATE person SET age = 10 WHERE id IN (1, 5)")
    con.execute("UPDATE person SET age = 20 WHERE id = 4")
    evaluate(con)
    assert adults(con) == [(3, None), (4, None), (5, 1970)]
    # a row the user deletes is derived again; one the user adds is never taken back
    con.execute("DELETE FROM adult WHERE id = 3")
    con.execute("INSERT INTO adult VALUES (2, 2000)")
    evaluate(con)
    assert adults(con) == [(2, 2000), (3, None), (4, None), (5, 1970)]


def test_entities_derived_recursively_are_rebuilt_from_the_loaded_ones(con):
    # adults know adults: from the loaded adult 5, along knows edges
    step = rule(
        "adults_step",
        "[25,Adult,,[7,id,,[1,id,q]]]",
        "[2,%3D,,[1,id,a][1,id,p]][14,knows,p,[5,,q]]",
        P + Q + "[0,a,Adult]",
    )
    con.execute("INSERT INTO knows VALUES (5, 4, 1)")
    register(con, step)
    evaluate(con)
    assert [row[0] for row in adults(con)] == [4, 5]
    con.execute("INSERT INTO adult VALUES (1, 1999)")
    evaluate(con)
    assert [row[0] for row in adults(con)] == [1, 2, 3, 4, 5]
    con.execute("DELETE FROM adult WHERE id = 1")
    con.execute("DELETE FROM knows WHERE src = 5")
    evaluate(con)
    assert adults(con) == [(5, 1970)]


def test_a_table_made_again_starts_a_new_record(con):
    register(con, ADULTS)
    evaluate(con)
    con.execute("DROP TABLE adult")
    con.execute("CREATE TABLE adult(id INTEGER PRIMARY KEY, since INTEGER)")
    con.execute("INSERT INTO adult VALUES (1, 1990), (3, 1995)")
    con.execute("UPDATE person SET age = 10")
    evaluate(con)
    # 1 and 3 were derived into the old table; these rows are the user's
    assert adults(con) == [(1, 1990), (3, 1995)]


def test_foreign_key_head_writes_the_column(con):
    # everybody's manager is the person they know with the cheapest edge (ties impossible here)
    manager = rule(
        "manager",
        "[14,manager,p,[5,,q]]",
        "[14,knows,p,[5,,q]][2,%3D,,[1,id,q][5,,2]]",
        P + Q,
    )
    # Stored by the user: kept as a fact, or cleared by a rebuild from the rules alone.
    con.execute("UPDATE person SET manager_id = 4 WHERE id = 5")
    register(con, manager)
    expected = {1: 2, 2: None, 3: None, 4: None, 5: 4}
    evaluate_as_set(con)
    assert dict(con.execute("SELECT id, manager_id FROM person").fetchall()) == expected
    con.execute("SET marlo_datalog_keep_stored_rows = false")
    evaluate_as_set(con)
    assert dict(con.execute("SELECT id, manager_id FROM person").fetchall()) == {**expected, 5: None}


def test_failure_mid_evaluation_leaves_every_table_as_before(con):
    con.execute("INSERT INTO reach VALUES (5, 1)")
    con.execute("CREATE TABLE doomed(id INTEGER, v INTEGER)")
    con.execute("SELECT marlo_register_concept(?, ?, ?, ?);", ["Doomed", "doomed", "id", ""]).fetchall()
    con.execute("SELECT marlo_register_property(?, ?, ?);", ["Doomed", "v", "v"]).fetchall()
    failing = rule("failing", "[2,%3D,,[1,v,d][5,,1]]", "", "[0,d,Doomed]")
    register(con, REACH_BASE, REACH_STEP, failing)
    con.execute("DROP TABLE doomed")
    with pytest.raises(duckdb.Error, match="Datalog evaluation failed in rule"):
        evaluate(con)
    # the closure stratum ran first and was rolled back with the rest
    assert closure(con) == {(5, 1)}


def test_divergent_semiring_hits_the_iteration_cap(con):
    # counting paths around the 1-2-3 cycle never settles
    base = rule("paths_base", "[2,%3D,,[1,paths,p][5,,1]]", "[2,%3D,,[1,id,p][5,,1]]", P, COUNTING)
    step = rule(
        "paths_step",
        "[2,%3D,,[1,paths,q][6,sum,,[1,paths,p]]]",
        "[14,knows,p,[5,,q]]",
        P + Q,
        COUNTING,
    )
    register(con, base, step)
    with pytest.raises(duckdb.Error, match=r"did not converge after 7 iterations \(semiring counting\)"):
        con.execute("SELECT marlo_evaluate_datalog_rules(7);").fetchall()


REAL = "[24,real,SUM,[6,%2A,weight][5,zero_literal,0.0][5,p_stable,1][5,absorptive,0]]"


def interrupted(con, sql: str, after: float = 0.4) -> float:
    """Runs `sql`, interrupts it `after` seconds in, and answers how long it took to stop once asked."""
    asked = {}

    def interrupt_soon():
        time.sleep(after)
        asked["at"] = time.perf_counter()
        con.interrupt()

    helper = threading.Thread(target=interrupt_soon)
    helper.start()
    with pytest.raises(duckdb.InterruptException):
        con.execute(sql).fetchall()
    returned = time.perf_counter() - asked["at"]
    helper.join()
    return returned


@pytest.mark.parametrize("road", ["sql_rounds", "in_memory"])
def test_interrupt_stops_a_long_evaluation_and_changes_nothing(con, road):
    # around the 1-2-3 cycle the sums never settle; the cap is out of reach. Integer path counts run in SQL
    # rounds, summed DOUBLE weights in memory.
    if road == "sql_rounds":
        base = rule("paths_base", "[2,%3D,,[1,paths,p][5,,1]]", "[2,%3D,,[1,id,p][5,,1]]", P, COUNTING)
        step = rule("paths_step", "[2,%3D,,[1,paths,q][6,sum,,[1,paths,p]]]", "[14,knows,p,[5,,q]]", P + Q, COUNTING)
    else:
        base = rule("mass_base", "[2,%3D,,[1,dist,p][5,,1.0]]", "[2,%3D,,[1,id,p][5,,1]]", P, REAL)
        step = rule(
            "mass_step",
            "[2,%3D,,[1,dist,q][6,sum,,[2,%2A,,[1,dist,p][0,w,Primitive]]]]",
            "[27,knows,p,[5,,q][0,w,Primitive]]",
            P + Q + "[0,w,Primitive]",
            REAL,
        )
    register(con, base, step, REACH_BASE)
    returned = interrupted(con, "SELECT count(*) FROM marlo_evaluate_datalog_rules(iteration_cap := 1000000000)")
    # the bound is generous: what matters is that the statement does not run on to the cap
    assert returned < 2.0
    assert closure(con) == set()
    assert con.execute("SELECT count(*) FROM person WHERE paths IS NOT NULL OR dist IS NOT NULL").fetchone()[0] == 0
    # the engine's own connection is usable again: the next evaluation runs (to its cap)
    with pytest.raises(duckdb.Error, match=r"did not converge after 3 iterations"):
        con.execute("SELECT count(*) FROM marlo_evaluate_datalog_rules(iteration_cap := 3)").fetchall()


# Path counts from person 1: an evaluation in SQL rounds needs a round per edge of the longest path.
PATH_COUNTS = (
    rule("paths_base", "[2,%3D,,[1,paths,p][5,,1]]", "[2,%3D,,[1,id,p][5,,1]]", P, COUNTING),
    rule("paths_step", "[2,%3D,,[1,paths,q][6,sum,,[1,paths,p]]]", "[14,knows,p,[5,,q]]", P + Q, COUNTING),
    REACH_BASE,
)


def chain(con, n: int) -> None:
    """knows becomes the chain 1 -> 2 -> ... -> n: path counts take n rounds (seconds for n = 1000)."""
    con.execute("DELETE FROM knows")
    con.execute(f"INSERT INTO person (id) SELECT range FROM range(6, {n + 1})")
    con.execute(f"INSERT INTO knows (src, dst) SELECT range, range + 1 FROM range(1, {n})")


def start(con, cap: int) -> int:
    return con.execute(f"SELECT ticket FROM marlo_start_datalog_evaluation(iteration_cap := {cap})").fetchone()[0]


def wait(con, ticket: int) -> None:
    while not con.execute("SELECT finished FROM marlo_wait_work(?)", [ticket]).fetchone()[0]:
        pass


def test_a_started_evaluation_is_waited_for_by_ticket(con):
    register(con, REACH_BASE, REACH_STEP)
    ticket = start(con, 1000)
    wait(con, ticket)
    cycle = {(a, b) for a in (1, 2, 3) for b in (1, 2, 3)}
    assert closure(con) == cycle | {(1, 2), (4, 5)}
    # the ticket is forgotten once a wait has seen its work end
    with pytest.raises(duckdb.Error, match="marlo_wait_work: no started work has the ticket " + str(ticket)):
        wait(con, ticket)
    # the work's error comes with the wait that sees it end, as the statement that runs the work gives it
    chain(con, 10)
    register(con, *PATH_COUNTS)
    failing = start(con, 3)
    with pytest.raises(duckdb.InvalidInputException, match=r"did not converge after 3 iterations"):
        wait(con, failing)
    with pytest.raises(duckdb.Error, match="must not be NULL"):
        con.execute("SELECT * FROM marlo_wait_work(NULL)").fetchall()


@pytest.mark.parametrize(
    "stop",
    [
        "SELECT * FROM marlo_cancel_work({ticket})",
        "SELECT * FROM marlo_cancel_connection_work()",
        "SELECT marlo_release_engine()",
    ],
)
def test_stopping_a_started_evaluation_changes_nothing(con, stop):
    chain(con, 1000)
    register(con, *PATH_COUNTS)
    con.execute("SELECT marlo_acquire_engine()").fetchall()
    ticket = start(con, 1_000_000_000)
    assert con.execute("SELECT finished FROM marlo_wait_work(?)", [ticket]).fetchone()[0] is False
    # another connection's works are its own
    other = con.cursor()
    other.execute("SELECT * FROM marlo_cancel_connection_work()").fetchall()
    assert other.execute("SELECT finished FROM marlo_wait_work(?)", [ticket]).fetchone()[0] is False
    began = time.perf_counter()
    con.execute(stop.format(ticket=ticket)).fetchall()
    # the generous bound says the work was stopped, not waited for to its end
    assert time.perf_counter() - began < 2.0
    with pytest.raises(duckdb.Error, match="no started work has the ticket"):
        wait(con, ticket)
    assert closure(con) == set()
    assert con.execute("SELECT count(*) FROM person WHERE paths IS NOT NULL").fetchone()[0] == 0


def test_an_interrupt_before_the_ticket_is_read_still_stops_the_evaluation(con, monkeypatch):
    from tolvin_duckdb import started_work

    chain(con, 1000)
    register(con, *PATH_COUNTS)
    real_fetch_one = started_work.fetch_one
    tickets = []

    def start_then_press(connection, sql, params=None):
        tickets.append(real_fetch_one(connection, sql, params)[0])
        raise KeyboardInterrupt

    monkeypatch.setattr(started_work, "fetch_one", start_then_press)
    with pytest.raises(KeyboardInterrupt):
        started_work.run_started_work(con, "SELECT ticket FROM marlo_start_datalog_evaluation()")
    with pytest.raises(duckdb.Error, match="no started work has the ticket"):
        wait(con, tickets[0])
    assert closure(con) == set()
    assert con.execute("SELECT count(*) FROM person WHERE paths IS NOT NULL").fetchone()[0] == 0


def test_dependencies_report_writes_and_reads(con):
    register(con, REACH_STEP, DIST_STEP)
    rows = set(con.execute("SELECT rule_name, writes, reads FROM marlo_datalog_dependencies()").fetchall())
    assert {
        ("reach_step", "Person.reach", "Person.reach"),
        ("reach_step", "Person.reach", "Person.knows"),
        ("dist_step", "Person.dist", "Person.dist"),
        ("dist_step", "Person.dist", "Person.knows"),
    } <= rows
    assert {name for name, _, _ in rows} == {"reach_step", "dist_step"}
    assert all(writes is not None for _, writes, _ in rows)


def test_dependencies_over_report_a_membership_only_read(con):
    adult = rule("adults", "[25,Adult,,[7,id,,[1,id,p]]]", "", P)
    facts = rule("facts", "[25,Adult,,[7,id,,[5,,9]]]", "", "")
    register(con, adult, facts)
    rows = con.execute("SELECT rule_name, writes, reads FROM marlo_datalog_dependencies()").fetchall()
    reads = {read for name, _, read in rows if name == "adults"}
    assert {"Person.id", "Person.age", "Person.dist", "Person.knows", "Person.manager"} <= reads
    assert [row for row in rows if row[0] == "facts"] == [("facts", "Adult.id", None)]


def test_registration_replaces_by_name_and_clear_drops_rules(con):
    register(con, REACH_BASE)
    # the same name again with another body: the later rule is the one kept
    con.execute(
        "SELECT marlo_register_datalog_rule(?, ?);",
        ["reach_base", REACH_BASE.replace("[14,knows,p,[5,,q]]", "[14,knows,q,[5,,p]]")],
    ).fetchall()
    evaluate(con)
    assert (2, 1) in closure(con) and (1, 2) not in closure(con)
    con.execute("SELECT marlo_clear_catalog();")
    assert con.execute("SELECT count(*) FROM marlo_datalog_dependencies()").fetchone() == (0,)


@pytest.mark.parametrize(
    "envelope, message",
    [
        ("[9,,,[10,,,][11,,,][12,,,][13,,,][15,,,]]", "must be a kind-22 record"),
        (rule("r", "[5,,friend%28p%29]", "", P), "unsupported rule head"),
        ("[22,r,,[14,reach,p,[5,,q]]]", "has no body query"),
        (rule("r", "", "", P), "has no head"),
        (rule("r", "[2,%3D,,[1,shoe_size,p][5,,1]]", "", P), "neither a property nor a relationship of concept Person"),
        (rule("r", "[2,%3D,,[1,dist,z][5,,1]]", "", P), "head variable z is not a variable of the body"),
        (rule("r", "[2,%3D,,[1,dist,p][5,,1]]", "", P, TROPICAL.replace("MIN", "MEDIAN")), "add operator"),
        (rule("r", "[2,%3D,,[1,dist,p][5,,1]]", "", P, TROPICAL.replace("%2B", "%3B")), "multiply operator"),
        (
            rule("r", "[2,%3D,,[1,dist,p][5,,1]]", "", P, TROPICAL.replace("%27Infinity%27%3A%3ADOUBLE", "1%3B%20DROP")),
            "zero literal",
        ),
        ("[22,r,,[14,reach", "AST parse error"),
    ],
)
def test_refused_registrations_raise_with_a_reason(con, envelope, message):
    with pytest.raises(duckdb.Error, match=message):
        con.execute("SELECT marlo_register_datalog_rule(?, ?);", ["r", envelope]).fetchall()
    assert con.execute("SELECT count(*) FROM marlo_datalog_dependencies()").fetchone() == (0,)
