"""The 22 decision-support benchmark queries, written in the modelling language, against the official SQL texts.

A seeded generator fills the eight tables (region, nation, supplier, customer, part, partsupp, orders,
lineitem) with values in the benchmark's domains: order dates 1992-01-01..1998-08-02, ship dates 1..121
days after the order, quantities 1-50, discounts 0.00-0.10, taxes 0.00-0.08, return flags R/A/N, line
status O/F, the seven ship modes, brands Brand#MN, containers, segments and priorities. Money is held as
DOUBLE on both sides. The same rows go into the model's concept tables and into a plain DuckDB
connection (the reference, with the official column names), every query is answered both ways, the
answers are compared (sorted, floats within a relative tolerance) and the time ratio (model / plain SQL,
warm, best of 7, the two timed in turn) printed per query, with the median. Q3 and Q10 are compared without their LIMIT (the
answers are compared as sorted sets), and so are Q2 and Q21. Q13 counts the customers per order count
through an embedded query (`concat` of the per-customer counts); Q15 reads the revenue per supplier from
such a query, as the reference reads its view.

Run: PYTHONPATH=. python bench/tpch.py [lineitems] [queries, e.g. 1,6,14]
"""
from __future__ import annotations

import datetime as dt
import math
import os
import statistics
import sys
import time
from typing import Any, Callable

import duckdb
import numpy as np
import pandas as pd

import tolvin_duckdb as td
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.std import math as tmath
from tolvin_duckdb.std import strings
from tolvin_duckdb.std.aggregates import min_over
from tolvin_duckdb.std.datetime import year
from tolvin_duckdb.types import Date, Float, Integer, String

SEED = 20261218
START = dt.date(1992, 1, 1)
CURRENT = dt.date(1995, 6, 17)
LAST_ORDER = dt.date(1998, 8, 2)

REGIONS = ["AFRICA", "AMERICA", "ASIA", "EUROPE", "MIDDLE EAST"]
NATIONS = [
    ("ALGERIA", 0), ("ARGENTINA", 1), ("BRAZIL", 1), ("CANADA", 1), ("EGYPT", 4), ("ETHIOPIA", 0),
    ("FRANCE", 3), ("GERMANY", 3), ("INDIA", 2), ("INDONESIA", 2), ("IRAN", 4), ("IRAQ", 4), ("JAPAN", 2),
    ("JORDAN", 4), ("KENYA", 0), ("MOROCCO", 0), ("MOZAMBIQUE", 0), ("PERU", 1), ("CHINA", 2),
    ("ROMANIA", 3), ("SAUDI ARABIA", 4), ("VIETNAM", 2), ("RUSSIA", 3), ("UNITED KINGDOM", 3),
    ("UNITED STATES", 1),
]
SEGMENTS = ["AUTOMOBILE", "BUILDING", "FURNITURE", "MACHINERY", "HOUSEHOLD"]
PRIORITIES = ["1-URGENT", "2-HIGH", "3-MEDIUM", "4-NOT SPECIFIED", "5-LOW"]
INSTRUCTIONS = ["DELIVER IN PERSON", "COLLECT COD", "NONE", "TAKE BACK RETURN"]
MODES = ["REG AIR", "AIR", "RAIL", "SHIP", "TRUCK", "MAIL", "FOB"]
TYPE1 = ["STANDARD", "SMALL", "MEDIUM", "LARGE", "ECONOMY", "PROMO"]
TYPE2 = ["ANODIZED", "BURNISHED", "PLATED", "POLISHED", "BRUSHED"]
TYPE3 = ["TIN", "NICKEL", "BRASS", "STEEL", "COPPER"]
CONT1 = ["SM", "LG", "MED", "JUMBO", "WRAP"]
CONT2 = ["CASE", "BOX", "BAG", "JAR", "PKG", "PACK", "CAN", "DRUM"]
COLORS = [
    "almond", "antique", "aquamarine", "azure", "beige", "bisque", "black", "blanched", "blue", "blush",
    "brown", "burlywood", "burnished", "chartreuse", "chiffon", "chocolate", "coral", "cornflower",
    "cornsilk", "cream", "cyan", "dark", "deep", "dim", "dodger", "drab", "firebrick", "floral", "forest",
    "frosted", "gainsboro", "ghost", "goldenrod", "green", "grey", "honeydew", "hot", "indian", "ivory",
    "khaki", "lace", "lavender", "lawn", "lemon", "light", "lime", "linen", "magenta", "maroon", "medium",
    "metallic", "midnight", "mint", "misty", "moccasin", "navajo", "navy", "olive", "orange", "orchid",
    "pale", "papaya", "peach", "peru", "pink", "plum", "powder", "puff", "purple", "red", "rose", "rosy",
    "royal", "saddle", "salmon", "sandy", "seashell", "sienna", "sky", "slate", "smoke", "snow", "spring",
    "steel", "tan", "thistle", "tomato", "turquoise", "violet", "wheat", "white", "yellow",
]
WORDS = [
    "furiously", "quickly", "carefully", "blithely", "slyly", "regular", "final", "pending", "ironic",
    "express", "bold", "even", "silent", "unusual", "deposits", "accounts", "packages", "foxes", "ideas",
    "theodolites", "pinto", "beans", "instructions", "dependencies", "requests", "platelets", "asymptotes",
    "courts", "dolphins", "sheaves", "sleep", "wake", "are", "haggle", "nag", "use", "boost", "affix",
    "detect", "integrate", "cajole", "among", "across", "about", "above", "after",
]


def _comments(rng: np.random.Generator, n: int, words: int = 5) -> np.ndarray:
    picks = rng.integers(0, len(WORDS), size=(n, words))
    table = np.array(WORDS, dtype=object)[picks]
    return np.array([" ".join(row) for row in table], dtype=object)


def _phones(rng: np.random.Generator, nationkeys: np.ndarray) -> np.ndarray:
    a, b, c = rng.integers(100, 1000, len(nationkeys)), rng.integers(100, 1000, len(nationkeys)), \
        rng.integers(1000, 10000, len(nationkeys))
    return np.array([f"{n + 10}-{x}-{y}-{z}" for n, x, y, z in zip(nationkeys, a, b, c)], dtype=object)


def generate(lineitems: int, seed: int = SEED) -> dict[str, pd.DataFrame]:
    """The eight tables, about `lineitems` lineitem rows, with the official column names."""
    rng = np.random.default_rng(seed)
    sf = lineitems / 6_000_000
    n_supp, n_cust = max(10, round(10_000 * sf)), max(30, round(150_000 * sf))
    n_part, n_orders = max(40, round(200_000 * sf)), max(60, round(1_500_000 * sf))
    region = pd.DataFrame({"r_regionkey": np.arange(5), "r_name": REGIONS, "r_comment": _comments(rng, 5)})
    nation = pd.DataFrame({
        "n_nationkey": np.arange(25), "n_name": [n for n, _r in NATIONS],
        "n_regionkey": [r for _n, r in NATIONS], "n_comment": _comments(rng, 25),
    })
    # Each nation has its share of the suppliers: a uniform draw over 100 suppliers can leave one without any.
    s_nation = rng.permutation(np.arange(n_supp) % 25)
    s_comment = _comments(rng, n_supp)
    for i in rng.choice(n_supp, size=max(1, n_supp // 200), replace=False):
        s_comment[i] = "slyly Customer pending Complaints " + s_comment[i]
    supplier = pd.DataFrame({
        "s_suppkey": np.arange(1, n_supp + 1), "s_name": [f"Supplier#{k:09d}" for k in range(1, n_supp + 1)],
        "s_address": _comments(rng, n_supp, 2), "s_nationkey": s_nation, "s_phone": _phones(rng, s_nation),
        "s_acctbal": np.round(rng.uniform(-999.99, 9999.99, n_supp), 2), "s_comment": s_comment,
    })
    c_nation = rng.integers(0, 25, n_cust)
    customer = pd.DataFrame({
        "c_custkey": np.arange(1, n_cust + 1), "c_name": [f"Customer#{k:09d}" for k in range(1, n_cust + 1)],
        "c_address": _comments(rng, n_cust, 2), "c_nationkey": c_nation, "c_phone": _phones(rng, c_nation),
        "c_acctbal": np.round(rng.uniform(-999.99, 9999.99, n_cust), 2),
        "c_mktsegment": np.array(SEGMENTS, dtype=object)[rng.integers(0, 5, n_cust)],
        "c_comment": _comments(rng, n_cust),
    })
    pk = np.arange(1, n_part + 1)
    names = np.array(COLORS, dtype=object)[np.array([rng.choice(len(COLORS), 5, replace=False)
                                                      for _ in range(n_part)])]
    m = rng.integers(1, 6, n_part)
    retail = np.round((90000 + ((pk // 10) % 20001) + 100 * (pk % 1000)) / 100.0, 2)
    part = pd.DataFrame({
        "p_partkey": pk, "p_name": [" ".join(row) for row in names],
        "p_mfgr": [f"Manufacturer#{x}" for x in m],
        "p_brand": [f"Brand#{x}{y}" for x, y in zip(m, rng.integers(1, 6, n_part))],
        "p_type": [f"{TYPE1[a]} {TYPE2[b]} {TYPE3[c]}" for a, b, c in
                   zip(rng.integers(0, 6, n_part), rng.integers(0, 5, n_part), rng.integers(0, 5, n_part))],
        "p_size": rng.integers(1, 51, n_part),
        "p_container": [f"{CONT1[a]} {CONT2[b]}" for a, b in zip(rng.integers(0, 5, n_part),
                                                                   rng.integers(0, 8, n_part))],
        "p_retailprice": retail, "p_comment": _comments(rng, n_part, 3),
    })

    def supplier_of(partkey: np.ndarray, i: np.ndarray) -> np.ndarray:
        return (partkey + i * (n_supp // 4 + (partkey - 1) // n_supp)) % n_supp + 1

    ps_part = np.repeat(pk, 4)
    partsupp = pd.DataFrame({
        "ps_partkey": ps_part, "ps_suppkey": supplier_of(ps_part, np.tile(np.arange(4), n_part)),
        "ps_availqty": rng.integers(1, 10_000, 4 * n_part),
        "ps_supplycost": np.round(rng.uniform(1.0, 1000.0, 4 * n_part), 2),
        "ps_comment": _comments(rng, 4 * n_part),
    }).drop_duplicates(["ps_partkey", "ps_suppkey"])

    # Order keys are sparse (8 of every 32) as the benchmark has them; a third of the customers never order.
    okey = (np.arange(n_orders) // 8) * 32 + np.arange(n_orders) % 8 + 1
    ordering = np.arange(1, n_cust + 1)
    ordering = ordering[ordering % 3 != 0]
    o_cust = rng.choice(ordering, n_orders)
    o_date = np.datetime64(START) + rng.integers(0, (LAST_ORDER - START).days + 1, n_orders).astype("timedelta64[D]")
    o_comment = _comments(rng, n_orders)
    for i in rng.choice(n_orders, size=n_orders // 100, replace=False):
        o_comment[i] = "carefully special pending requests " + o_comment[i]
    per_order = rng.integers(1, 8, n_orders)
    n_line = int(per_order.sum())
    l_order_ix = np.repeat(np.arange(n_orders), per_order)
    l_line = np.arange(n_line) - np.repeat(np.cumsum(per_order) - per_order, per_order) + 1
    l_part = rng.integers(1, n_part + 1, n_line)
    l_supp = supplier_of(l_part, rng.integers(0, 4, n_line))
    qty = rng.integers(1, 51, n_line).astype(float)
    price = np.round(qty * retail[l_part - 1], 2)
    disc = rng.integers(0, 11, n_line) / 100.0
    tax = rng.integers(0, 9, n_line) / 100.0
    l_odate = o_date[l_order_ix]
    ship = l_odate + rng.integers(1, 122, n_line).astype("timedelta64[D]")
    commit = l_odate + rng.integers(30, 91, n_line).astype("timedelta64[D]")
    receipt = ship + rng.integers(1, 31, n_line).astype("timedelta64[D]")
    current = np.datetime64(CURRENT)
    flag = np.where(receipt <= current, np.where(rng.random(n_line) < 0.5, "R", "A"), "N").astype(object)
    status = np.where(ship > current, "O", "F").astype(object)
    lineitem = pd.DataFrame({
        "l_orderkey": okey[l_order_ix], "l_partkey": l_part, "l_suppkey": l_supp, "l_linenumber": l_line,
        "l_quantity": qty, "l_extendedprice": price, "l_discount": disc, "l_tax": tax,
        "l_returnflag": flag, "l_linestatus": status,
        "l_shipdate": ship.astype("datetime64[D]").astype(object), "l_commitdate": commit.astype(object),
        "l_receiptdate": receipt.astype(object),
        "l_shipinstruct": np.array(INSTRUCTIONS, dtype=object)[rng.integers(0, 4, n_line)],
        "l_shipmode": np.array(MODES, dtype=object)[rng.integers(0, 7, n_line)],
        "l_comment": _comments(rng, n_line, 3),
    })
    charge = price * (1 + tax) * (1 - disc)
    total = np.round(np.bincount(l_order_ix, weights=charge, minlength=n_orders), 2)
    open_lines = np.bincount(l_order_ix, weights=(status == "O").astype(float), minlength=n_orders)
    o_status = np.where(open_lines == per_order, "O", np.where(open_lines == 0, "F", "P")).astype(object)
    orders = pd.DataFrame({
        "o_orderkey": okey, "o_custkey": o_cust, "o_orderstatus": o_status, "o_totalprice": total,
        "o_orderdate": o_date.astype(object),
        "o_orderpriority": np.array(PRIORITIES, dtype=object)[rng.integers(0, 5, n_orders)],
        "o_clerk": [f"Clerk#{k:09d}" for k in rng.integers(1, max(2, round(1000 * sf)) + 1, n_orders)],
        "o_shippriority": np.zeros(n_orders, dtype=np.int64), "o_comment": o_comment,
    })
    return {"region": region, "nation": nation, "supplier": supplier, "customer": customer, "part": part,
            "partsupp": partsupp, "orders": orders, "lineitem": lineitem}


# Per table: the concept's name, its key columns, and (column, type) of the rest, all without the prefix.
SCHEMA: dict[str, tuple[str, tuple[str, ...], list[tuple[str, Any]]]] = {
    "region": ("Region", ("regionkey",), [("name", String), ("comment", String)]),
    "nation": ("Nation", ("nationkey",), [("name", String), ("regionkey", Integer), ("comment", String)]),
    "supplier": ("Supplier", ("suppkey",), [
        ("name", String), ("address", String), ("nationkey", Integer), ("phone", String), ("acctbal", Float),
        ("comment", String)]),
    "customer": ("Customer", ("custkey",), [
        ("name", String), ("address", String), ("nationkey", Integer), ("phone", String), ("acctbal", Float),
        ("mktsegment", String), ("comment", String)]),
    "part": ("Part", ("partkey",), [
        ("name", String), ("mfgr", String), ("brand", String), ("type", String), ("size", Integer),
        ("container", String), ("retailprice", Float), ("comment", String)]),
    "partsupp": ("Partsupp", ("partkey", "suppkey"), [
        ("availqty", Integer), ("supplycost", Float), ("comment", String)]),
    "orders": ("Orders", ("orderkey",), [
        ("custkey", Integer), ("orderstatus", String), ("totalprice", Float), ("orderdate", Date),
        ("orderpriority", String), ("clerk", String), ("shippriority", Integer), ("comment", String)]),
    "lineitem": ("Lineitem", ("orderkey", "linenumber"), [
        ("partkey", Integer), ("suppkey", Integer), ("quantity", Float), ("extendedprice", Float),
        ("discount", Float), ("tax", Float), ("returnflag", String), ("linestatus", String),
        ("shipdate", Date), ("commitdate", Date), ("receiptdate", Date), ("shipinstruct", String),
        ("shipmode", String), ("comment", String)]),
}
PREFIX = {"region": "r_", "nation": "n_", "supplier": "s_", "customer": "c_", "part": "p_",
          "partsupp": "ps_", "orders": "o_", "lineitem": "l_"}
SQL_TYPES = {String: "VARCHAR", Integer: "BIGINT", Float: "DOUBLE", Date: "DATE"}


def reference_connection(tables: dict[str, pd.DataFrame]) -> duckdb.DuckDBPyConnection:
    con = duckdb.connect()
    # The same number of threads as a model gets: no more than the CPUs this process may use.
    con.execute(f"SET threads = {len(os.sched_getaffinity(0))}")
    for table, frame in tables.items():
        _concept, keys, columns = SCHEMA[table]
        p = PREFIX[table]
        typed = [(k, Integer) for k in keys] + columns
        con.execute(f"CREATE TABLE {table} ({', '.join(f'{p}{c} {SQL_TYPES[t]}' for c, t in typed)})")
        con.register("frame", frame)
        con.execute(f"INSERT INTO {table} SELECT {', '.join(p + c for c, _t in typed)} FROM frame")
        con.unregister("frame")
    return con


class Tables:
    """The model, one concept per table, each property named as the column without its prefix."""

    def __init__(self, tables: dict[str, pd.DataFrame]) -> None:
        self.model = td.Model("tpch")
        for table, frame in tables.items():
            concept_name, keys, columns = SCHEMA[table]
            concept = self.model.Concept(concept_name, identify_by={k: Integer for k in keys})
            for column, type_ in columns:
                setattr(concept, column, self.model.Property(f"{concept} has {type_:{column}}"))
            setattr(self, concept_name, concept)
            p = PREFIX[table]
            names = [*keys, *(c for c, _t in columns)]
            self.model.con.register("frame", frame)
            self.model.con.execute(
                f"INSERT INTO {concept_name.lower()} ({', '.join(names)}) "
                f"SELECT {', '.join(p + c for c in names)} FROM frame")
            self.model.con.unregister("frame")


def D(text: str) -> dt.date:
    return dt.date.fromisoformat(text)


# The official texts, with the validation parameters.
SQL: dict[int, str] = {
    2: """select s_acctbal, s_name, n_name, p_partkey, p_mfgr, s_address, s_phone, s_comment
 from part, supplier, partsupp, nation, region
 where p_partkey = ps_partkey and s_suppkey = ps_suppkey and p_size = 15 and p_type like '%BRASS'
 and s_nationkey = n_nationkey and n_regionkey = r_regionkey and r_name = 'EUROPE'
 and ps_supplycost = (select min(ps_supplycost) from partsupp, supplier, nation, region
 where p_partkey = ps_partkey and s_suppkey = ps_suppkey and s_nationkey = n_nationkey
 and n_regionkey = r_regionkey and r_name = 'EUROPE')
 order by s_acctbal desc, n_name, s_name, p_partkey""",
    15: """with revenue0 (supplier_no, total_revenue) as (
 select l_suppkey, sum(l_extendedprice * (1 - l_discount)) from lineitem
 where l_shipdate >= date '1996-01-01' and l_shipdate < date '1996-01-01' + interval '3' month
 group by l_suppkey)
 select s_suppkey, s_name, s_address, s_phone, total_revenue from supplier, revenue0
 where s_suppkey = supplier_no and total_revenue = (select max(total_revenue) from revenue0)
 order by s_suppkey""",
    20: """select s_name, s_address from supplier, nation
 where s_suppkey in (select ps_suppkey from partsupp
 where ps_partkey in (select p_partkey from part where p_name like 'forest%')
 and ps_availqty > (select 0.5 * sum(l_quantity) from lineitem where l_partkey = ps_partkey
 and l_suppkey = ps_suppkey and l_shipdate >= date '1994-01-01'
 and l_shipdate < date '1994-01-01' + interval '1' year))
 and s_nationkey = n_nationkey and n_name = 'CANADA'
 order by s_name""",
    21: """select s_name, count(*) as numwait from supplier, lineitem l1, orders, nation
 where s_suppkey = l1.l_suppkey and o_orderkey = l1.l_orderkey and o_orderstatus = 'F'
 and l1.l_receiptdate > l1.l_commitdate
 and exists (select * from lineitem l2 where l2.l_orderkey = l1.l_orderkey and l2.l_suppkey <> l1.l_suppkey)
 and not exists (select * from lineitem l3 where l3.l_orderkey = l1.l_orderkey
 and l3.l_suppkey <> l1.l_suppkey and l3.l_receiptdate > l3.l_commitdate)
 and s_nationkey = n_nationkey and n_name = 'SAUDI ARABIA'
 group by s_name order by numwait desc, s_name""",
    1: """select l_returnflag, l_linestatus, sum(l_quantity) as sum_qty, sum(l_extendedprice) as sum_base_price,
 sum(l_extendedprice * (1 - l_discount)) as sum_disc_price,
 sum(l_extendedprice * (1 - l_discount) * (1 + l_tax)) as sum_charge, avg(l_quantity) as avg_qty,
 avg(l_extendedprice) as avg_price, avg(l_discount) as avg_disc, count(*) as count_order
 from lineitem where l_shipdate <= date '1998-12-01' - interval '90' day
 group by l_returnflag, l_linestatus order by l_returnflag, l_linestatus""",
    3: """select l_orderkey, sum(l_extendedprice * (1 - l_discount)) as revenue, o_orderdate, o_shippriority
 from customer, orders, lineitem
 where c_mktsegment = 'BUILDING' and c_custkey = o_custkey and l_orderkey = o_orderkey
 and o_orderdate < date '1995-03-15' and l_shipdate > date '1995-03-15'
 group by l_orderkey, o_orderdate, o_shippriority order by revenue desc, o_orderdate""",
    4: """select o_orderpriority, count(*) as order_count from orders
 where o_orderdate >= date '1993-07-01' and o_orderdate < date '1993-07-01' + interval '3' month
 and exists (select * from lineitem where l_orderkey = o_orderkey and l_commitdate < l_receiptdate)
 group by o_orderpriority order by o_orderpriority""",
    5: """select n_name, sum(l_extendedprice * (1 - l_discount)) as revenue
 from customer, orders, lineitem, supplier, nation, region
 where c_custkey = o_custkey and l_orderkey = o_orderkey and l_suppkey = s_suppkey
 and c_nationkey = s_nationkey and s_nationkey = n_nationkey and n_regionkey = r_regionkey
 and r_name = 'ASIA' and o_orderdate >= date '1994-01-01' and o_orderdate < date '1994-01-01' + interval '1' year
 group by n_name order by revenue desc""",
    6: """select sum(l_extendedprice * l_discount) as revenue from lineitem
 where l_shipdate >= date '1994-01-01' and l_shipdate < date '1994-01-01' + interval '1' year
 and l_discount between 0.06 - 0.01 and 0.06 + 0.01 and l_quantity < 24""",
    10: """select c_custkey, c_name, sum(l_extendedprice * (1 - l_discount)) as revenue, c_acctbal, n_name,
 c_address, c_phone, c_comment
 from customer, orders, lineitem, nation
 where c_custkey = o_custkey and l_orderkey = o_orderkey and o_orderdate >= date '1993-10-01'
 and o_orderdate < date '1993-10-01' + interval '3' month and l_returnflag = 'R' and c_nationkey = n_nationkey
 group by c_custkey, c_name, c_acctbal, c_phone, n_name, c_address, c_comment order by revenue desc""",
    12: """select l_shipmode,
 sum(case when o_orderpriority = '1-URGENT' or o_orderpriority = '2-HIGH' then 1 else 0 end) as high_line_count,
 sum(case when o_orderpriority <> '1-URGENT' and o_orderpriority <> '2-HIGH' then 1 else 0 end) as low_line_count
 from orders, lineitem
 where o_orderkey = l_orderkey and l_shipmode in ('MAIL', 'SHIP') and l_commitdate < l_receiptdate
 and l_shipdate < l_commitdate and l_receiptdate >= date '1994-01-01'
 and l_receiptdate < date '1994-01-01' + interval '1' year
 group by l_shipmode order by l_shipmode""",
    14: """select 100.00 * sum(case when p_type like 'PROMO%' then l_extendedprice * (1 - l_discount) else 0 end)
 / sum(l_extendedprice * (1 - l_discount)) as promo_revenue
 from lineitem, part
 where l_partkey = p_partkey and l_shipdate >= date '1995-09-01'
 and l_shipdate < date '1995-09-01' + interval '1' month""",
    7: """select supp_nation, cust_nation, l_year, sum(volume) as revenue
 from (select n1.n_name as supp_nation, n2.n_name as cust_nation, extract(year from l_shipdate) as l_year,
 l_extendedprice * (1 - l_discount) as volume
 from supplier, lineitem, orders, customer, nation n1, nation n2
 where s_suppkey = l_suppkey and o_orderkey = l_orderkey and c_custkey = o_custkey and s_nationkey = n1.n_nationkey
 and c_nationkey = n2.n_nationkey and ((n1.n_name = 'FRANCE' and n2.n_name = 'GERMANY')
 or (n1.n_name = 'GERMANY' and n2.n_name = 'FRANCE'))
 and l_shipdate between date '1995-01-01' and date '1996-12-31') as shipping
 group by supp_nation, cust_nation, l_year order by supp_nation, cust_nation, l_year""",
    9: """select nation, o_year, sum(amount) as sum_profit
 from (select n_name as nation, extract(year from o_orderdate) as o_year,
 l_extendedprice * (1 - l_discount) - ps_supplycost * l_quantity as amount
 from part, supplier, lineitem, partsupp, orders, nation
 where s_suppkey = l_suppkey and ps_suppkey = l_suppkey and ps_partkey = l_partkey and p_partkey = l_partkey
 and o_orderkey = l_orderkey and s_nationkey = n_nationkey and p_name like '%green%') as profit
 group by nation, o_year order by nation, o_year desc""",
    17: """select sum(l_extendedprice) / 7.0 as avg_yearly from lineitem, part
 where p_partkey = l_partkey and p_brand = 'Brand#23' and p_container = 'MED BOX'
 and l_quantity < (select 0.2 * avg(l_quantity) from lineitem where l_partkey = p_partkey)""",
    18: """select c_name, c_custkey, o_orderkey, o_orderdate, o_totalprice, sum(l_quantity)
 from customer, orders, lineitem
 where o_orderkey in (select l_orderkey from lineitem group by l_orderkey having sum(l_quantity) > 300)
 and c_custkey = o_custkey and o_orderkey = l_orderkey
 group by c_name, c_custkey, o_orderkey, o_orderdate, o_totalprice order by o_totalprice desc, o_orderdate""",
    19: """select sum(l_extendedprice* (1 - l_discount)) as revenue from lineitem, part
 where (p_partkey = l_partkey and p_brand = 'Brand#12' and p_container in ('SM CASE', 'SM BOX', 'SM PACK', 'SM PKG')
 and l_quantity >= 1 and l_quantity <= 1 + 10 and p_size between 1 and 5 and l_shipmode in ('AIR', 'AIR REG')
 and l_shipinstruct = 'DELIVER IN PERSON')
 or (p_partkey = l_partkey and p_brand = 'Brand#23' and p_container in ('MED BAG', 'MED BOX', 'MED PKG', 'MED PACK')
 and l_quantity >= 10 and l_quantity <= 10 + 10 and p_size between 1 and 10 and l_shipmode in ('AIR', 'AIR REG')
 and l_shipinstruct = 'DELIVER IN PERSON')
 or (p_partkey = l_partkey and p_brand = 'Brand#34' and p_container in ('LG CASE', 'LG BOX', 'LG PACK', 'LG PKG')
 and l_quantity >= 20 and l_quantity <= 20 + 10 and p_size between 1 and 15 and l_shipmode in ('AIR', 'AIR REG')
 and l_shipinstruct = 'DELIVER IN PERSON')""",
    8: """select o_year, sum(case when nation = 'BRAZIL' then volume else 0 end) / sum(volume) as mkt_share
 from (select extract(year from o_orderdate) as o_year, l_extendedprice * (1 - l_discount) as volume,
 n2.n_name as nation from part, supplier, lineitem, orders, customer, nation n1, nation n2, region
 where p_partkey = l_partkey and s_suppkey = l_suppkey and l_orderkey = o_orderkey and o_custkey = c_custkey
 and c_nationkey = n1.n_nationkey and n1.n_regionkey = r_regionkey and r_name = 'AMERICA'
 and s_nationkey = n2.n_nationkey and o_orderdate between date '1995-01-01' and date '1996-12-31'
 and p_type = 'ECONOMY ANODIZED STEEL') as all_nations
 group by o_year order by o_year""",
    11: """select ps_partkey, sum(ps_supplycost * ps_availqty) as value from partsupp, supplier, nation
 where ps_suppkey = s_suppkey and s_nationkey = n_nationkey and n_name = 'GERMANY'
 group by ps_partkey having sum(ps_supplycost * ps_availqty) > (
 select sum(ps_supplycost * ps_availqty) * 0.0001 from partsupp, supplier, nation
 where ps_suppkey = s_suppkey and s_nationkey = n_nationkey and n_name = 'GERMANY')
 order by value desc""",
    13: """select c_count, count(*) as custdist
 from (select c_custkey, count(o_orderkey) from customer left outer join orders
 on c_custkey = o_custkey and o_comment not like '%special%requests%' group by c_custkey) as c_orders (c_custkey, c_count)
 group by c_count order by custdist desc, c_count desc""",
    16: """select p_brand, p_type, p_size, count(distinct ps_suppkey) as supplier_cnt from partsupp, part
 where p_partkey = ps_partkey and p_brand <> 'Brand#45' and p_type not like 'MEDIUM POLISHED%'
 and p_size in (49, 14, 23, 45, 19, 3, 36, 9)
 and ps_suppkey not in (select s_suppkey from supplier where s_comment like '%Customer%Complaints%')
 group by p_brand, p_type, p_size order by supplier_cnt desc, p_brand, p_type, p_size""",
    22: """select cntrycode, count(*) as numcust, sum(c_acctbal) as totacctbal
 from (select substring(c_phone from 1 for 2) as cntrycode, c_acctbal from customer
 where substring(c_phone from 1 for 2) in ('13', '31', '23', '29', '30', '18', '17')
 and c_acctbal > (select avg(c_acctbal) from customer where c_acctbal > 0.00
 and substring(c_phone from 1 for 2) in ('13', '31', '23', '29', '30', '18', '17'))
 and not exists (select * from orders where o_custkey = c_custkey)) as custsale
 group by cntrycode order by cntrycode""",
}


def q1(t: Tables) -> Any:
    L = t.Lineitem
    g = (L.returnflag, L.linestatus)
    disc = L.extendedprice * (1 - L.discount)
    return t.model.where(L.shipdate <= D("1998-09-02")).select(
        L.returnflag, L.linestatus,
        agg.sum(L.quantity).per(*g).alias("sum_qty"), agg.sum(L.extendedprice).per(*g).alias("sum_base_price"),
        agg.sum(disc).per(*g).alias("sum_disc_price"),
        agg.sum(disc * (1 + L.tax)).per(*g).alias("sum_charge"),
        agg.avg(L.quantity).per(*g).alias("avg_qty"), agg.avg(L.extendedprice).per(*g).alias("avg_price"),
        agg.avg(L.discount).per(*g).alias("avg_disc"), agg.count(L).per(*g).alias("count_order"))


def q3(t: Tables) -> Any:
    C, O, L = t.Customer, t.Orders, t.Lineitem
    return t.model.where(
        C.mktsegment == "BUILDING", C.custkey == O.custkey, L.orderkey == O.orderkey,
        O.orderdate < D("1995-03-15"), L.shipdate > D("1995-03-15"),
    ).select(L.orderkey, agg.sum(L.extendedprice * (1 - L.discount)).per(L.orderkey, O.orderdate, O.shippriority)
             .alias("revenue"), O.orderdate, O.shippriority)


def q4(t: Tables) -> Any:
    O, L = t.Orders, t.Lineitem
    return t.model.where(
        O.orderdate >= D("1993-07-01"), O.orderdate < D("1993-10-01"),
        agg.exists(L).where(L.orderkey == O.orderkey, L.commitdate < L.receiptdate),
    ).select(O.orderpriority, agg.count(O).per(O.orderpriority).alias("order_count"))


def q5(t: Tables) -> Any:
    C, O, L, S, N, R = t.Customer, t.Orders, t.Lineitem, t.Supplier, t.Nation, t.Region
    return t.model.where(
        C.custkey == O.custkey, L.orderkey == O.orderkey, L.suppkey == S.suppkey, C.nationkey == S.nationkey,
        S.nationkey == N.nationkey, N.regionkey == R.regionkey, R.name == "ASIA",
        O.orderdate >= D("1994-01-01"), O.orderdate < D("1995-01-01"),
    ).select(N.name, agg.sum(L.extendedprice * (1 - L.discount)).per(N.name).alias("revenue"))


def q6(t: Tables) -> Any:
    L = t.Lineitem
    return t.model.where(
        L.shipdate >= D("1994-01-01"), L.shipdate < D("1995-01-01"), L.discount >= 0.05, L.discount <= 0.07,
        L.quantity < 24,
    ).select(agg.sum(L.extendedprice * L.discount).alias("revenue"))


def q10(t: Tables) -> Any:
    C, O, L, N = t.Customer, t.Orders, t.Lineitem, t.Nation
    return t.model.where(
        C.custkey == O.custkey, L.orderkey == O.orderkey, O.orderdate >= D("1993-10-01"),
        O.orderdate < D("1994-01-01"), L.returnflag == "R", C.nationkey == N.nationkey,
    ).select(C.custkey, C.name, agg.sum(L.extendedprice * (1 - L.discount))
             .per(C.custkey, C.name, C.acctbal, C.phone, N.name, C.address, C.comment).alias("revenue"),
             C.acctbal, N.name, C.address, C.phone, C.comment)


def q12(t: Tables) -> Any:
    O, L = t.Orders, t.Lineitem
    high = O.orderpriority.isin(["1-URGENT", "2-HIGH"])
    return t.model.where(
        O.orderkey == L.orderkey, L.shipmode.isin(["MAIL", "SHIP"]), L.commitdate < L.receiptdate,
        L.shipdate < L.commitdate, L.receiptdate >= D("1994-01-01"), L.receiptdate < D("1995-01-01"),
    ).select(L.shipmode, agg.count(L).where(high).per(L.shipmode).alias("high_line_count"),
             agg.count(L).where(~high).per(L.shipmode).alias("low_line_count"))


def q14(t: Tables) -> Any:
    L, P = t.Lineitem, t.Part
    rev = L.extendedprice * (1 - L.discount)
    return t.model.where(
        L.partkey == P.partkey, L.shipdate >= D("1995-09-01"), L.shipdate < D("1995-10-01"),
    ).select((100.0 * agg.sum(rev).where(strings.startswith(P.type, "PROMO")) / agg.sum(rev))
             .alias("promo_revenue"))


def q7(t: Tables) -> Any:
    S, L, O, C = t.Supplier, t.Lineitem, t.Orders, t.Customer
    N1, N2 = t.Nation.ref(), t.Nation.ref()
    g = (N1.name, N2.name, year(L.shipdate))
    return t.model.where(
        S.suppkey == L.suppkey, O.orderkey == L.orderkey, C.custkey == O.custkey, S.nationkey == N1.nationkey,
        C.nationkey == N2.nationkey,
        ((N1.name == "FRANCE") & (N2.name == "GERMANY")) | ((N1.name == "GERMANY") & (N2.name == "FRANCE")),
        L.shipdate >= D("1995-01-01"), L.shipdate <= D("1996-12-31"),
    ).select(N1.name.alias("supp_nation"), N2.name.alias("cust_nation"), year(L.shipdate).alias("l_year"),
             agg.sum(L.extendedprice * (1 - L.discount)).per(*g).alias("revenue"))


def q9(t: Tables) -> Any:
    P, S, L, PS, O, N = t.Part, t.Supplier, t.Lineitem, t.Partsupp, t.Orders, t.Nation
    amount = L.extendedprice * (1 - L.discount) - PS.supplycost * L.quantity
    return t.model.where(
        S.suppkey == L.suppkey, PS.suppkey == L.suppkey, PS.partkey == L.partkey, P.partkey == L.partkey,
        O.orderkey == L.orderkey, S.nationkey == N.nationkey, strings.contains(P.name, "green"),
    ).select(N.name, year(O.orderdate).alias("o_year"),
             agg.sum(amount).per(N.name, year(O.orderdate)).alias("sum_profit"))


def q17(t: Tables) -> Any:
    L, P = t.Lineitem, t.Part
    L2 = t.Lineitem.ref()
    return t.model.where(
        P.partkey == L.partkey, P.brand == "Brand#23", P.container == "MED BOX",
        L.quantity < 0.2 * agg.avg(L2.quantity).where(L2.partkey == P.partkey).per(P),
    ).select((agg.sum(L.extendedprice) / 7.0).alias("avg_yearly"))


def q18(t: Tables) -> Any:
    C, O, L = t.Customer, t.Orders, t.Lineitem
    L2 = t.Lineitem.ref()
    return t.model.where(
        agg.sum(L2.quantity).where(L2.orderkey == O.orderkey).per(O) > 300,
        C.custkey == O.custkey, O.orderkey == L.orderkey,
    ).select(C.name, C.custkey, O.orderkey, O.orderdate, O.totalprice,
             agg.sum(L.quantity).per(C.name, C.custkey, O.orderkey, O.orderdate, O.totalprice).alias("sum_qty"))


def q19(t: Tables) -> Any:
    L, P = t.Lineitem, t.Part

    def branch(brand: str, containers: list[str], low: int, size: int) -> Any:
        return ((P.brand == brand) & P.container.isin(containers) & (L.quantity >= low)
                & (L.quantity <= low + 10) & (P.size >= 1) & (P.size <= size))

    return t.model.where(
        P.partkey == L.partkey, L.shipmode.isin(["AIR", "AIR REG"]), L.shipinstruct == "DELIVER IN PERSON",
        branch("Brand#12", ["SM CASE", "SM BOX", "SM PACK", "SM PKG"], 1, 5)
        | branch("Brand#23", ["MED BAG", "MED BOX", "MED PKG", "MED PACK"], 10, 10)
        | branch("Brand#34", ["LG CASE", "LG BOX", "LG PACK", "LG PKG"], 20, 15),
    ).select(agg.sum(L.extendedprice * (1 - L.discount)).alias("revenue"))


def q8(t: Tables) -> Any:
    P, S, L, O, C, R = t.Part, t.Supplier, t.Lineitem, t.Orders, t.Customer, t.Region
    N1, N2 = t.Nation.ref(), t.Nation.ref()
    volume = L.extendedprice * (1 - L.discount)
    y = year(O.orderdate)
    return t.model.where(
        P.partkey == L.partkey, S.suppkey == L.suppkey, L.orderkey == O.orderkey, O.custkey == C.custkey,
        C.nationkey == N1.nationkey, N1.regionkey == R.regionkey, R.name == "AMERICA",
        S.nationkey == N2.nationkey, O.orderdate >= D("1995-01-01"), O.orderdate <= D("1996-12-31"),
        P.type == "ECONOMY ANODIZED STEEL",
    ).select(y.alias("o_year"),
             # A year without a sale from Brazil has the share 0, as the reference's CASE ... ELSE 0 gives.
             (tmath.coalesce(agg.sum(volume).where(N2.name == "BRAZIL").per(y), 0.0) / agg.sum(volume).per(y))
             .alias("mkt_share"))


def q11(t: Tables) -> Any:
    PS, S, N = t.Partsupp, t.Supplier, t.Nation
    value = PS.supplycost * PS.availqty
    return t.model.where(
        PS.suppkey == S.suppkey, S.nationkey == N.nationkey, N.name == "GERMANY",
        agg.sum(value).per(PS.partkey) > agg.sum(value) * 0.0001,
    ).select(PS.partkey, agg.sum(value).per(PS.partkey).alias("value"))


def q2(t: Tables) -> Any:
    P, S, PS, N, R = t.Part, t.Supplier, t.Partsupp, t.Nation, t.Region
    # The query's rows of one part are all its offers from European suppliers, so the cheapest of them is
    # the minimum over the part's rows.
    return t.model.where(
        P.partkey == PS.partkey, S.suppkey == PS.suppkey, P.size == 15, strings.endswith(P.type, "BRASS"),
        S.nationkey == N.nationkey, N.regionkey == R.regionkey, R.name == "EUROPE",
        PS.supplycost == min_over(PS.supplycost).per(P),
    ).select(S.acctbal, S.name.alias("s_name"), N.name.alias("n_name"), P.partkey, P.mfgr, S.address, S.phone,
             S.comment)


def q13(t: Tables) -> Any:
    # Orders per customer (a customer without any counts 0: the orders are optional), then customers per number
    # of orders. The order keys are counted row by row, as the reference does: each row is one order.
    C = t.Customer
    O = t.Orders.ref().optional()
    orders_of = td.concat(t.model.where(
        C, O.custkey == C.custkey, td.not_(strings.like(O.comment, "%special%requests%")),
    ).select(C.custkey.alias("custkey"), agg.count(O.orderkey).per(C).alias("c_count")))
    return t.model.select(orders_of[1].alias("c_count"), agg.count(orders_of[0]).per(orders_of[1]).alias("custdist"))


def q15(t: Tables) -> Any:
    # The revenue per supplier is computed once, in a query of its own, and each supplier's row compared with
    # the greatest over the rows: one computation, so the greatest equals exactly the revenue it comes from.
    S, L = t.Supplier, t.Lineitem
    revenue = td.concat(t.model.where(L.shipdate >= D("1996-01-01"), L.shipdate < D("1996-04-01")).select(
        L.suppkey.alias("supplier_no"),
        agg.sum(L.extendedprice * (1 - L.discount)).per(L.suppkey).alias("total_revenue")))
    return t.model.where(S.suppkey == revenue[0], revenue[1] == agg.max(revenue[1])).select(
        S.suppkey, S.name, S.address, S.phone, revenue[1].alias("total_revenue"))


def q20(t: Tables) -> Any:
    S, N, PS, P, L = t.Supplier, t.Nation, t.Partsupp, t.Part, t.Lineitem
    shipped = agg.sum(L.quantity).where(
        L.partkey == PS.partkey, L.suppkey == PS.suppkey, L.shipdate >= D("1994-01-01"),
        L.shipdate < D("1995-01-01")).per(PS)
    return t.model.where(
        S.nationkey == N.nationkey, N.name == "CANADA",
        agg.exists(PS).where(PS.suppkey == S.suppkey, PS.partkey == P.partkey, strings.startswith(P.name, "forest"),
                             PS.availqty > 0.5 * shipped),
    ).select(S.name, S.address)


def q21(t: Tables) -> Any:
    S, L1, O, N = t.Supplier, t.Lineitem, t.Orders, t.Nation
    L2, L3 = t.Lineitem.ref(), t.Lineitem.ref()
    return t.model.where(
        S.suppkey == L1.suppkey, O.orderkey == L1.orderkey, O.orderstatus == "F", L1.receiptdate > L1.commitdate,
        agg.exists(L2).where(L2.orderkey == L1.orderkey, L2.suppkey != L1.suppkey),
        agg.not_exists(L3).where(L3.orderkey == L1.orderkey, L3.suppkey != L1.suppkey,
                                 L3.receiptdate > L3.commitdate),
        S.nationkey == N.nationkey, N.name == "SAUDI ARABIA",
    ).select(S.name, agg.count(L1).per(S.name).alias("numwait"))


def q16(t: Tables) -> Any:
    PS, P, S = t.Partsupp, t.Part, t.Supplier
    return t.model.where(
        P.partkey == PS.partkey, P.brand != "Brand#45", td.not_(strings.startswith(P.type, "MEDIUM POLISHED")),
        P.size.isin([49, 14, 23, 45, 19, 3, 36, 9]),
        agg.not_exists(S).where(S.suppkey == PS.suppkey, strings.like(S.comment, "%Customer%Complaints%")),
    ).select(P.brand, P.type, P.size,
             agg.count(td.distinct(PS.suppkey)).per(P.brand, P.type, P.size).alias("supplier_cnt"))


def q22(t: Tables) -> Any:
    C, O = t.Customer, t.Orders
    C2 = t.Customer.ref()
    codes = ["13", "31", "23", "29", "30", "18", "17"]
    code = strings.substring(C.phone, 1, 2)
    return t.model.where(
        code.isin(codes),
        C.acctbal > agg.avg(C2.acctbal).where(C2.acctbal > 0.0, strings.substring(C2.phone, 1, 2).isin(codes)),
        agg.not_exists(O).where(O.custkey == C.custkey),
    ).select(code.alias("cntrycode"), agg.count(C).per(code).alias("numcust"),
             agg.sum(C.acctbal).per(code).alias("totacctbal"))


QUERIES: dict[int, Callable[[Tables], Any]] = {
    1: q1, 2: q2, 3: q3, 4: q4, 5: q5, 6: q6, 7: q7, 8: q8, 9: q9, 10: q10, 11: q11, 12: q12, 13: q13, 14: q14,
    15: q15, 16: q16, 17: q17, 18: q18, 19: q19, 20: q20, 21: q21, 22: q22,
}


def _cell(value: Any) -> Any:
    if value is None or (isinstance(value, float) and math.isnan(value)) or value is pd.NA or value is pd.NaT:
        return None
    if isinstance(value, pd.Timestamp):
        return value.date()
    if isinstance(value, np.generic):
        return value.item()
    return value


def _rows(frame: pd.DataFrame) -> list[tuple]:
    rows = [tuple(_cell(v) for v in row) for row in frame.itertuples(index=False, name=None)]
    return sorted(rows, key=lambda row: tuple((v is None, str(type(v)), v if v is not None else 0) for v in row))


def _same(got: Any, expected: Any) -> bool:
    if got is None or expected is None:
        return got is None and expected is None
    if isinstance(expected, (int, float)) and isinstance(got, (int, float)):
        return math.isclose(float(got), float(expected), rel_tol=1e-9, abs_tol=1e-6)
    return got == expected


def compare(got: pd.DataFrame, expected: pd.DataFrame) -> str:
    """'' when the answers hold the same rows, otherwise what differs."""
    a, b = _rows(got), _rows(expected)
    if len(a) != len(b):
        return f"{len(a)} rows, expected {len(b)}"
    if a and len(a[0]) != len(b[0]):
        return f"{len(a[0])} columns, expected {len(b[0])}"
    for x, y in zip(a, b):
        if not all(_same(u, v) for u, v in zip(x, y)):
            return f"row {x} != {y}"
    return ""


def best_of_paired(ours: Callable[[], Any], theirs: Callable[[], Any], repeats: int = 7) -> tuple[float, float]:
    """The best time of each, the two run in turn (so a busy machine slows both alike)."""
    ours()
    theirs()
    times: tuple[list[float], list[float]] = ([], [])
    for _ in range(repeats):
        for run, kept in ((ours, times[0]), (theirs, times[1])):
            start = time.perf_counter()
            run()
            kept.append(time.perf_counter() - start)
    return min(times[0]), min(times[1])


def main() -> None:
    lineitems = int(sys.argv[1]) if len(sys.argv) > 1 else 60_000
    chosen = [int(q) for q in sys.argv[2].split(",")] if len(sys.argv) > 2 else sorted(QUERIES)
    tables = generate(lineitems)
    reference = reference_connection(tables)
    model = Tables(tables)
    print(f"{len(tables['lineitem'])} lineitems, {len(tables['orders'])} orders")
    print(f"{'query':>5} {'rows':>6} {'model ms':>10} {'sql ms':>10} {'ratio':>7}  answer")
    ratios, wrong = [], []
    for number in chosen:
        query = QUERIES[number](model)
        expected = reference.execute(SQL[number]).df()
        try:
            got = query.to_df()
        except Exception as error:  # noqa: BLE001 - reported per query, the run goes on
            print(f"{number:>5} failed: {type(error).__name__}: {str(error)[:200]}")
            wrong.append(number)
            continue
        difference = compare(got, expected)
        ours, theirs = best_of_paired(query.to_df, lambda: reference.execute(SQL[number]).df())
        ratios.append(ours / theirs)
        print(f"{number:>5} {len(expected):>6} {ours * 1000:>10.2f} {theirs * 1000:>10.2f} {ours / theirs:>7.2f}  "
              f"{'equal' if not difference else 'DIFFERS: ' + difference}")
        if difference:
            wrong.append(number)
    if ratios:
        print(f"median ratio {statistics.median(ratios):.2f} over {len(ratios)} queries; "
              f"not expressed: {sorted(set(range(1, 23)) - set(QUERIES))}")
    if wrong:
        print(f"WRONG or failed: {wrong}")
        sys.exit(1)


if __name__ == "__main__":
    main()
