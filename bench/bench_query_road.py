"""The query road against hand-written DuckDB SQL on the same connection, in the same run.

Prints medians (time.perf_counter) of repeated runs:
  1. a join-and-aggregate query over ROWS order rows through `to_df`, against the
     equivalent SQL run with `con.execute(...).df()`, and their ratio;
  2. a warm (plan-cached) `to_df` on a three-row table against the same query's
     compiled SQL, and the per-query overhead;
  3. the engine side of (2): the `marlo_query_` statement alone (the replacement
     scan recompiles its AST each run) against the compiled SQL, both fetched as
     DataFrames on the raw connection;
  4. cold compile: the first `to_df` of a new query shape (clone, prepasses,
     catalog sync, serialisation, engine compile) against a warm run of it.

Run: PYTHONPATH=. python bench/bench_query_road.py [rows] [repeats]
"""
from __future__ import annotations

import statistics
import sys
import time
from typing import Any, Callable

import numpy as np
import pandas as pd

import tolvin_duckdb
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.types import Float, Integer, String

REGIONS = ("north", "south", "east", "west", "centre")


def paired_medians_ms(runs: list[Callable[[], Any]], repeats: int, warmup: int = 2) -> list[float]:
    # Interleaved, one of each per round: a busy machine slows every side alike.
    for _ in range(warmup):
        for run in runs:
            run()
    times: list[list[float]] = [[] for _ in runs]
    for _ in range(repeats):
        for run, bucket in zip(runs, times):
            start = time.perf_counter()
            run()
            bucket.append(time.perf_counter() - start)
    return [statistics.median(bucket) * 1000.0 for bucket in times]


def sales_model(rows: int) -> tuple[Any, Any, Any]:
    model = tolvin_duckdb.Model("bench_road")
    Customer = model.Concept("Customer", identify_by={"id": Integer})
    Customer.region = model.Property(f"{Customer} has {String:region}")
    Order = model.Concept("Order", identify_by={"id": Integer})
    Order.amount = model.Property(f"{Order} has {Float:amount}")
    Order.customer = model.Property(f"{Order} placed by {Customer}")
    customers = max(rows // 100, 1)
    rng = np.random.default_rng(11)
    customer_frame = pd.DataFrame(
        {
            "id": np.arange(customers, dtype=np.int64),
            "region": np.array(REGIONS)[np.arange(customers) % len(REGIONS)],
        }
    )
    order_frame = pd.DataFrame(
        {
            "id": np.arange(rows, dtype=np.int64),
            "amount": rng.random(rows) * 100.0,
            "customer_id": rng.integers(0, customers, rows),
        }
    )
    con = model.con
    con.register("customer_frame", customer_frame)
    con.register("order_frame", order_frame)
    con.execute("INSERT INTO customer (id, region) SELECT id, region FROM customer_frame")
    con.execute(
        'INSERT INTO "order" (id, amount, customer_id) SELECT id, amount, customer_id FROM order_frame'
    )
    con.unregister("customer_frame")
    con.unregister("order_frame")
    return model, Customer, Order


def bench_join_aggregate(rows: int, repeats: int) -> None:
    model, Customer, Order = sales_model(rows)
    query = model.where(Order.customer == Customer).select(
        Customer.region, AggregateExpression("sum", Order.amount).per(Customer.region).alias("total")
    )
    hand_sql = (
        'SELECT c.region, sum(o.amount) AS total FROM "order" o '
        "JOIN customer c ON o.customer_id = c.id GROUP BY c.region"
    )
    ours = query.to_df().sort_values("region").reset_index(drop=True)
    theirs = model.con.execute(hand_sql).df().sort_values("region").reset_index(drop=True)
    assert list(ours["region"]) == list(theirs["region"]), (ours, theirs)
    assert np.allclose(ours["total"].to_numpy(float), theirs["total"].to_numpy(float))
    road, hand = paired_medians_ms([query.to_df, lambda: model.con.execute(hand_sql).df()], repeats)
    print(f"[1] join+aggregate over {rows:,} rows")
    print(f"    to_df           {road:9.2f} ms")
    print(f"    hand-written    {hand:9.2f} ms")
    print(f"    ratio           {road / hand:9.2f}   (goal <= 1.2)")


def tiny_model() -> tuple[Any, Any]:
    model = tolvin_duckdb.Model("bench_tiny")
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.age = model.Property(f"{Person} has {Integer:age}")
    model.con.execute("INSERT INTO person (id, age) VALUES (1, 30), (2, 40), (3, 50)")
    return model, Person


def bench_warm_overhead(repeats: int) -> None:
    model, Person = tiny_model()
    query = model.where(Person.age > 10).select(Person.id, Person.age)
    query.to_df()
    compiled = query.to_sql()
    entry = next(e for e in model._plan_cache.values() if "sql" in e)
    statement = entry["sql"]
    raw = model.con._con
    road, hand, hand_raw, engine = paired_medians_ms(
        [
            query.to_df,
            lambda: model.con.execute(compiled).df(),
            lambda: raw.execute(compiled).df(),
            lambda: raw.execute(statement).df(),
        ],
        repeats,
    )
    print("[2] warm to_df on a 3-row table")
    print(f"    to_df (cached)  {road:9.3f} ms")
    print(f"    compiled SQL    {hand:9.3f} ms   (through the connection proxy)")
    print(f"    overhead        {road - hand:9.3f} ms   (goal < 1 ms)")
    print(f"    vs raw SQL      {road - hand_raw:9.3f} ms   (compiled SQL on the raw connection)")
    print("[3] engine side of the warm run (raw connection, no proxy)")
    print(f"    marlo_query_    {engine:9.3f} ms   (replacement scan recompiles the AST)")
    print(f"    compiled SQL    {hand_raw:9.3f} ms")
    print(f"    engine overhead {engine - hand_raw:9.3f} ms")


def bench_cold_compile(repeats: int) -> None:
    model, Person = tiny_model()
    # Each round asks a query shape the plan cache has not seen (a new literal).
    counter = iter(range(10_000_000))

    def cold() -> None:
        model.where(Person.age > next(counter)).select(Person.id).to_df()

    warm_query = model.where(Person.age > -1).select(Person.id)
    cold_ms, warm_ms = paired_medians_ms([cold, warm_query.to_df], repeats)
    print("[4] cold compile (new query shape each run) on a 3-row table")
    print(f"    cold to_df      {cold_ms:9.3f} ms")
    print(f"    warm to_df      {warm_ms:9.3f} ms")
    print(f"    compile cost    {cold_ms - warm_ms:9.3f} ms")


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    bench_join_aggregate(rows, max(repeats * 2, 10))
    bench_warm_overhead(repeats * 10)
    bench_cold_compile(repeats * 3)


if __name__ == "__main__":
    main()
