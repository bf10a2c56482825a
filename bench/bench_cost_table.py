"""What a question or a load costs through the package against hand-written DuckDB SQL, row by row.

Each row runs the package's road and the equivalent hand-written SQL in the same
process, interleaved (one of each per round, medians of the rounds), and prints both
times and their ratio (or, for the warm rows, the overhead per query in ms):

  warm-3        warm plan-cached `to_df` on a 3-row table (and the same in the calling
                thread's CPU time, which a busy machine inflates less)
  warm-1k       warm plan-cached `to_df` returning 1,000 rows
  cold-literal  `to_df` of a query with a new literal each call (plan-cache miss)
  cold-20var    compile of a 20-variable query: `to_sql` of a new query each call,
                against the engine's own compile of the same AST text
  two-hop       2-hop join through two bridge-stored relationships, ROWS bridge rows
  two-hop fk    the same over a bridge whose columns are foreign keys DuckDB enforces
  rel-load      ROWS relationship rows from a DataFrame with key lookups, against
                INSERT OR IGNORE ... SELECT of the same frame into a bridge-shaped table
  define-10k    10,000 entities by literal `define`, against one multi-row INSERT
  memory        peak resident memory of a ROWS-row load (through `data`) and two
                queries, package against plain DuckDB (each in a child process)
  group-by      filter + group-by over ROWS rows
  top-k         top-k over ROWS rows (printed by the group-by row)

The hand-written side reads the same database on the model's own DuckDB connection.

Run: python bench/bench_cost_table.py [--rows N] [--only name,name]
(from a checkout with the package installed, e.g. in its virtual environment)
"""
from __future__ import annotations

import argparse
import resource
import statistics
import subprocess
import sys
import time
from typing import Any, Callable

import duckdb
import numpy as np
import pandas as pd

import tolvin_duckdb
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.types import Float, Integer, String

REGIONS = ("north", "south", "east", "west", "centre")
ROWS_DEFAULT = 1_000_000


def paired_medians_ms(
    runs: list[Callable[[], Any]], repeats: int, warmup: int = 2, clock: Callable[[], float] = time.perf_counter
) -> list[float]:
    # Interleaved, one of each per round: a busy machine slows every side alike.
    for _ in range(warmup):
        for run in runs:
            run()
    times: list[list[float]] = [[] for _ in runs]
    for _ in range(repeats):
        for run, bucket in zip(runs, times):
            start = clock()
            run()
            bucket.append(clock() - start)
    return [statistics.median(bucket) * 1000.0 for bucket in times]


def report(name: str, package_ms: float, hand_ms: float, goal: str, overhead: bool = False) -> None:
    if overhead:
        figure = f"+{package_ms - hand_ms:.3f} ms"
    else:
        figure = f"{package_ms / hand_ms:.2f}x"
    print(f"{name:<13} package {package_ms:10.3f} ms   hand {hand_ms:10.3f} ms   {figure:>12}   goal {goal}",
          flush=True)


def quiet_model(name: str) -> Any:
    return tolvin_duckdb.Model(name)


def frames_equal(ours: pd.DataFrame, theirs: pd.DataFrame) -> bool:
    columns = list(theirs.columns)
    a = ours[columns].sort_values(columns).reset_index(drop=True)
    b = theirs.sort_values(columns).reset_index(drop=True)
    return a.astype(object).equals(b.astype(object))


# --- warm and cold roads ---------------------------------------------------------------


def people_model(rows: int) -> tuple[Any, Any]:
    model = quiet_model("bench_people")
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.age = model.Property(f"{Person} has {Integer:age}")
    model.con.execute(f"INSERT INTO person (id, age) SELECT range, 20 + range % 50 FROM range({rows})")
    return model, Person


def bench_warm(name: str, rows: int, repeats: int) -> None:
    model, Person = people_model(rows)
    query = model.where(Person.age > 10).select(Person.id, Person.age)
    hand_sql = "SELECT id, age FROM person WHERE age > 10"
    raw = model.con._con
    assert frames_equal(query.to_df(), raw.execute(hand_sql).df())
    runs = [query.to_df, lambda: raw.execute(hand_sql).df()]
    package, hand = paired_medians_ms(runs, repeats)
    report(name, package, hand, "<= +0.3 ms", overhead=True)
    # The calling thread's own CPU time: on a busy machine the wall clock also counts the
    # time this thread waited for a processor, which inflates both sides and their difference.
    package, hand = paired_medians_ms(runs, repeats, clock=time.thread_time)
    report(name + " cpu", package, hand, "<= +0.3 ms", overhead=True)


def bench_cold_literal(repeats: int) -> None:
    model, Person = people_model(3)
    raw = model.con._con
    ours = iter(range(10_000_000))
    theirs = iter(range(10_000_000))

    def cold() -> None:
        model.where(Person.age > next(ours)).select(Person.id).to_df()

    def hand() -> None:
        raw.execute(f"SELECT id FROM person WHERE age > {next(theirs)}").df()

    package, hand_ms = paired_medians_ms([cold, hand], repeats)
    report("cold-literal", package, hand_ms, "(compile <= 5 ms)")


def chain_model() -> tuple[Any, Any]:
    model = quiet_model("bench_chain")
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.age = model.Property(f"{Person} has {Integer:age}")
    Person.knows = model.Relationship(f"{Person} knows {Person:friend}")
    model.con.execute("INSERT INTO person (id, age) SELECT range, range FROM range(30)")
    return model, Person


def twenty_variable_query(model: Any, Person: Any, literal: int) -> Any:
    refs = [Person.ref() for _ in range(20)]
    filters = [refs[i].knows(refs[i + 1]) for i in range(19)]
    filters.append(refs[0].age > literal)
    return model.where(*filters).select(refs[0].id.alias("first"), refs[-1].id.alias("last"))


def bench_cold_20var(repeats: int) -> None:
    model, Person = chain_model()
    counter = iter(range(10_000_000))
    twenty_variable_query(model, Person, -1).to_sql()
    from tolvin_duckdb.compiler.ast_clone import clone_query
    from tolvin_duckdb.compiler.ast_serializer_query import serialize_query

    ast_text = serialize_query(clone_query(twenty_variable_query(model, Person, -2)))
    raw = model.con._con

    def cold() -> None:
        twenty_variable_query(model, Person, next(counter)).to_sql()

    def engine() -> None:
        raw.execute("SELECT marlo_compile_ast(?)", [ast_text]).fetchone()

    package, engine_ms = paired_medians_ms([cold, engine], repeats)
    print(f"{'cold-20var':<13} package {package:10.3f} ms   engine {engine_ms:8.3f} ms   "
          f"{package / engine_ms:10.1f}x   goal <= 5 ms in total", flush=True)


# --- two hops through bridges ------------------------------------------------------------


def knows_frame(rows: int, people: int, seed: int = 3) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"src": rng.integers(0, people, rows), "dst": rng.integers(0, people, rows)})
    return frame.drop_duplicates(ignore_index=True)


def bench_two_hop(rows: int, repeats: int, enforced: bool) -> None:
    """Two hops from 10% of the people. With `enforced`, the bridge is the caller's own table whose
    columns DuckDB keeps as foreign keys of the person table: every link's people then exist, and
    the people's table needs no join. Without, nothing proves that, and every hop joins it."""
    model = quiet_model("bench_hops")
    Person = model.Concept("Person", identify_by={"id": Integer})
    if enforced:
        model.con.execute(
            'CREATE TABLE "rel_person_knows_person" (source_id BIGINT REFERENCES person(id), '
            "target_id BIGINT REFERENCES person(id), PRIMARY KEY (source_id, target_id))"
        )
    Person.knows = model.Relationship(f"{Person} knows {Person:friend}")
    model.con.execute(f"INSERT INTO person (id) SELECT range FROM range({rows})")
    frame = knows_frame(rows, rows)
    raw = model.con._con
    raw.register("knows_frame", frame)
    raw.execute('INSERT INTO "rel_person_knows_person" (source_id, target_id) SELECT src, dst FROM knows_frame')
    raw.unregister("knows_frame")
    a, b, c = Person.ref(), Person.ref(), Person.ref()
    limit = rows // 10
    query = model.where(a.knows(b), b.knows(c), a.id < limit).select(a.id.alias("a"), c.id.alias("c"))
    hand_sql = (
        'SELECT k1.source_id AS a, k2.target_id AS c FROM "rel_person_knows_person" k1 '
        'JOIN "rel_person_knows_person" k2 ON k1.target_id = k2.source_id '
        f"WHERE k1.source_id < {limit}"
    )
    ours = query.to_df()
    assert frames_equal(ours, raw.execute(hand_sql).df()), "two-hop results differ"
    package, hand = paired_medians_ms([query.to_df, lambda: raw.execute(hand_sql).df()], repeats, warmup=1)
    name = "two-hop fk" if enforced else "two-hop"
    goal = "<= 1.2x" if enforced else "(no key proves the people exist: every hop joins them)"
    report(name, package, hand, goal)
    if not enforced:
        print(f"{'':<13} ({len(ours):,} results over {len(frame):,} bridge rows)", flush=True)


# --- loads -------------------------------------------------------------------------------


def bench_rel_load(rows: int, repeats: int) -> None:
    people = max(rows // 10, 1)
    frame = knows_frame(rows, people, seed=5)
    package_s: list[float] = []
    hand_s: list[float] = []
    for _ in range(repeats):
        model = quiet_model("bench_rel_load")
        Person = model.Concept("Person", identify_by={"id": Integer})
        Person.knows = model.Relationship(f"{Person} knows {Person:friend}")
        model.con.execute(f"INSERT INTO person (id) SELECT range FROM range({people})")
        w = model.data(frame)
        start = time.perf_counter()
        model.define(Person.knows(Person.lookup(id=w["src"]), Person.lookup(id=w["dst"])))
        model.flush_pending_rules()
        package_s.append(time.perf_counter() - start)
        raw = model.con._con
        assert raw.execute('SELECT count(*) FROM "rel_person_knows_person"').fetchone()[0] == len(frame)
        raw.execute(
            "CREATE TABLE hand_knows (source_id BIGINT, target_id BIGINT, PRIMARY KEY (source_id, target_id))"
        )
        raw.register("hand_frame", frame)
        start = time.perf_counter()
        raw.execute("INSERT OR IGNORE INTO hand_knows (target_id, source_id) SELECT dst, src FROM hand_frame")
        hand_s.append(time.perf_counter() - start)
        raw.unregister("hand_frame")
    report("rel-load", statistics.median(package_s) * 1000, statistics.median(hand_s) * 1000, "<= 1.5x")


def bench_define_literals(entities: int, repeats: int) -> None:
    package_s: list[float] = []
    hand_s: list[float] = []
    for _ in range(repeats):
        model = quiet_model("bench_define")
        Person = model.Concept("Person", identify_by={"id": Integer})
        Person.name = model.Property(f"{Person} has {String:name}")
        Person.score = model.Property(f"{Person} has {Float:score}")
        facts = [Person.new(id=i, name="n" + str(i), score=i * 0.5) for i in range(entities)]
        start = time.perf_counter()
        model.define(*facts)
        package_s.append(time.perf_counter() - start)
        raw = model.con._con
        assert raw.execute("SELECT count(*) FROM person").fetchone()[0] == entities
        raw.execute("CREATE TABLE hand_person (id BIGINT PRIMARY KEY, name VARCHAR, score DOUBLE)")
        values = ", ".join(f"({i}, 'n{i}', {i * 0.5})" for i in range(entities))
        start = time.perf_counter()
        raw.execute("INSERT INTO hand_person (id, name, score) VALUES " + values)
        hand_s.append(time.perf_counter() - start)
    report("define-10k", statistics.median(package_s) * 1000, statistics.median(hand_s) * 1000, "<= 1.5x")


# --- the main road at scale and memory ----------------------------------------------------


def orders_frame(rows: int) -> pd.DataFrame:
    rng = np.random.default_rng(11)
    return pd.DataFrame(
        {
            "id": np.arange(rows, dtype=np.int64),
            "amount": rng.random(rows) * 100.0,
            "region": np.array(REGIONS)[rng.integers(0, len(REGIONS), rows)],
        }
    )


def orders_model(frame: pd.DataFrame) -> tuple[Any, Any]:
    model = quiet_model("bench_orders")
    Order = model.Concept("Order", identify_by={"id": Integer})
    Order.amount = model.Property(f"{Order} has {Float:amount}")
    Order.region = model.Property(f"{Order} has {String:region}")
    w = model.data(frame)
    model.define(Order.new(id=w["id"], amount=w["amount"], region=w["region"]))
    return model, Order


def group_by_query(model: Any, Order: Any) -> Any:
    return model.where(Order.amount > 50.0).select(
        Order.region, AggregateExpression("sum", Order.amount).per(Order.region).alias("total")
    )


GROUP_BY_SQL = 'SELECT region, sum(amount) AS total FROM "order" WHERE amount > 50.0 GROUP BY region'


def top_k_query(model: Any, Order: Any) -> Any:
    from tolvin_duckdb.std.aggregates import desc, top

    return model.where(top(10, desc(Order.amount))).select(Order.id, Order.amount)


TOP_K_SQL = 'SELECT id, amount FROM "order" ORDER BY amount DESC LIMIT 10'


def bench_main_road(rows: int, repeats: int) -> None:
    model, Order = orders_model(orders_frame(rows))
    raw = model.con._con
    group_by = group_by_query(model, Order)
    ours = group_by.to_df().sort_values("region").reset_index(drop=True)
    theirs = raw.execute(GROUP_BY_SQL).df().sort_values("region").reset_index(drop=True)
    assert list(ours["region"]) == list(theirs["region"]), (ours, theirs)
    # Sums of floats taken in another order differ in the last places.
    assert np.allclose(ours["total"].to_numpy(float), theirs["total"].to_numpy(float))
    package, hand = paired_medians_ms([group_by.to_df, lambda: raw.execute(GROUP_BY_SQL).df()], repeats)
    report("group-by", package, hand, "<= 1.1x")
    top_k = top_k_query(model, Order)
    ours = top_k.to_df()
    theirs = raw.execute(TOP_K_SQL).df()
    assert sorted(ours["amount"]) == sorted(theirs["amount"]), (ours, theirs)
    package, hand = paired_medians_ms([top_k.to_df, lambda: raw.execute(TOP_K_SQL).df()], repeats)
    report("top-k", package, hand, "<= 1.1x")


def memory_child(side: str, rows: int) -> None:
    frame = orders_frame(rows)
    if side == "package":
        model, Order = orders_model(frame)
        group_by_query(model, Order).to_df()
        top_k_query(model, Order).to_df()
    else:
        con = duckdb.connect()
        con.execute('CREATE TABLE "order" (id BIGINT PRIMARY KEY, amount DOUBLE, region VARCHAR)')
        con.execute('INSERT INTO "order" SELECT id, amount, region FROM frame')
        con.execute(GROUP_BY_SQL).df()
        con.execute(TOP_K_SQL).df()
    print(high_water_kb())


def high_water_kb() -> int:
    # The peak of this process's own memory map: ru_maxrss would also carry the peak
    # of the parent that forked it (the whole bench, which is larger).
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def peak_kb(side: str, rows: int) -> int:
    out = subprocess.run(
        [sys.executable, __file__, "--memory-child", side, "--rows", str(rows)],
        check=True, capture_output=True, text=True,
    ).stdout.split()
    return int(out[-1])


def bench_memory(rows: int, repeats: int) -> None:
    package = statistics.median(peak_kb("package", rows) for _ in range(repeats))
    plain = statistics.median(peak_kb("plain", rows) for _ in range(repeats))
    print(f"{'memory':<13} package {package / 1024:10.1f} MB   hand {plain / 1024:10.1f} MB   "
          f"{package / plain:11.2f}x   goal <= 1.2x", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=ROWS_DEFAULT)
    parser.add_argument("--only", default="")
    parser.add_argument("--memory-child", default="")
    args = parser.parse_args()
    if args.memory_child:
        memory_child(args.memory_child, args.rows)
        return
    rows = args.rows
    rows_table = {
        "warm-3": lambda: bench_warm("warm-3", 3, 300),
        "warm-1k": lambda: bench_warm("warm-1k", 1000, 300),
        "cold-literal": lambda: bench_cold_literal(200),
        "cold-20var": lambda: bench_cold_20var(30),
        "two-hop": lambda: bench_two_hop(rows, 7, enforced=False),
        "two-hop-fk": lambda: bench_two_hop(rows, 7, enforced=True),
        "rel-load": lambda: bench_rel_load(rows, 3),
        "define-10k": lambda: bench_define_literals(10_000, 3),
        "memory": lambda: bench_memory(rows, 3),
        "group-by": lambda: bench_main_road(rows, 15),
    }
    wanted = [name for name in args.only.split(",") if name] or list(rows_table)
    print(f"rows: {rows:,}   (medians; ratio = package / hand-written SQL)", flush=True)
    for name in wanted:
        rows_table[name]()


if __name__ == "__main__":
    main()
