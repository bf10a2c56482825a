"""A model saved to a database file and opened again reads back what was written, on seeded models.

Each seed draws a model (an integer-keyed concept with properties of every value type, a multi-valued
text property, a concept keyed by a text and an integer part, a reference property and a bridge
relationship to it, a subtype sharing the parent's key, a text-keyed concept with a subtype that has its
own key, a derived property and a recursive closure computed by rules, a requirement) and random rows,
loads them, asks every question, and closes the file. A second model, built from nothing but the file
path, declares the same schema in another order and asks again. The answers must equal plain Python over
the facts, the first model's answers and the rows that plain DuckDB reads from the file with hand-written
SQL; so must those of a model that declares only part of the schema, of one that adds to it after
reopening, and of one that opens the file read-only. The schema overview must agree with the database's
own catalog throughout.
"""
from __future__ import annotations

import dataclasses
import datetime
import decimal
import gc
import random
from typing import Any, Callable

import duckdb
import networkx as nx
import pandas as pd
import pytest

import tolvin_duckdb
from tolvin_duckdb.relationship import Relationship
from tolvin_duckdb.types import Boolean, Date, DateTime, Float, Integer, Number, String
from harness import SEEDS, normalize, package_rows

_CODES = ("", "a", "b", "ab", "a_b", "1", "Z")
_TAGS = ("red", "blue", "", "x y", "o'k")
_VALUE_ATTRS = ("name", "qty", "price", "seen", "day", "ok", "w")


@dataclasses.dataclass
class Rows:
    """The facts of one seed, as plain Python."""

    items: dict  # id -> dict of property values (None: not stated)
    boxes: dict  # (code, n) -> weight
    box_of: dict  # item id -> box key (the reference property)
    inbox: set  # (item id, box key) (the bridge relationship)
    tags: set  # (item id, tag)
    nxt: set  # (item id, item id)
    special: dict  # item id -> grade (subtype sharing Item's key)
    crates: dict  # label -> volume (a subtype of Tool with its own key)
    threshold: int  # the derived property's filter


def _draw(seed: int) -> Rows:
    rng = random.Random(seed * 7919 + 3)
    n = rng.randint(4, 14)
    ids = rng.sample(range(-5, 200), n)

    def maybe(value: Any) -> Any:
        return None if rng.random() < 0.25 else value

    items = {}
    for i in ids:
        items[i] = {
            "name": maybe(rng.choice(("ann", "bo", "", "o'hara", "名前", "bo"))),
            "qty": maybe(rng.randint(-3, 60)),
            "price": maybe(decimal.Decimal(rng.randint(-99999, 999999)) / 100),
            "seen": maybe(datetime.datetime(2020, 1, 1) + datetime.timedelta(seconds=rng.randint(0, 10**8),
                                                                              microseconds=rng.randint(0, 999999))),
            "day": maybe(datetime.date(1999, 12, 31) + datetime.timedelta(days=rng.randint(0, 9000))),
            "ok": maybe(rng.random() < 0.5),
            "w": maybe(rng.choice((0.1, -2.5, 1e10, 3.0, 0.3))),
        }
    keys = rng.sample([(c, k) for c in _CODES for k in (0, 1, 12, -1)], rng.randint(2, 5))
    boxes = {key: maybe(rng.randint(0, 9)) for key in keys}
    box_of = {i: rng.choice(keys) for i in ids if rng.random() < 0.6}
    inbox = {(i, rng.choice(keys)) for i in ids if rng.random() < 0.5}
    tags = {(i, rng.choice(_TAGS)) for i in ids for _ in range(rng.randint(0, 2))}
    nxt = {(rng.choice(ids), rng.choice(ids)) for _ in range(rng.randint(0, 2 * n))}
    special = {i: maybe(rng.randint(1, 5)) for i in rng.sample(ids, rng.randint(0, n // 2))}
    crates = {f"c{j}": maybe(rng.randint(1, 99)) for j in range(rng.randint(0, 4))}
    return Rows(items, boxes, box_of, inbox, tags, nxt, special, crates, rng.randint(0, 40))


# --- the model -----------------------------------------------------------------------------------------


class Handles(dict):
    """The declared concepts by name; attribute access for brevity."""

    __getattr__ = dict.__getitem__


def _units(m: Any, h: Handles, threshold: int) -> list:
    """The declarations, each (name, names it needs, action), in one valid order."""

    def concept(name: str, **kw: Any) -> Callable:
        def act() -> None:
            if "extends" in kw:
                kw["extends"] = [h[p] for p in kw["extends"]]
            h[name] = m.Concept(name, **kw)
        return act

    def prop(owner: str, attr: str, text: Callable, many: bool = False) -> Callable:
        def act() -> None:
            maker = m.Relationship if many else m.Property
            setattr(h[owner], attr, maker(text()))
        return act

    def rule_big() -> None:
        x = h.Item.ref()
        m.where(x.qty > threshold).define(x.big(x.qty * 2))

    def rule_reach() -> None:
        x, y, z = h.Item.ref(), h.Item.ref(), h.Item.ref()
        m.where(x.nxt(y)).define(x.reach(y))
        m.where(x.reach(y), y.nxt(z)).define(x.reach(z))

    I = lambda: h.Item  # noqa: E731
    return [
        ("Item", (), concept("Item", identify_by={"id": Integer})),
        ("Box", (), concept("Box", identify_by={"code": String, "n": Integer})),
        ("name", ("Item",), prop("Item", "name", lambda: f"{I()} has {String:name}")),
        ("qty", ("Item",), prop("Item", "qty", lambda: f"{I()} has {Integer:qty}")),
        ("price", ("Item",), prop("Item", "price", lambda: f"{I()} costs {Number.size(12, 2):price}")),
        ("seen", ("Item",), prop("Item", "seen", lambda: f"{I()} was seen at {DateTime:seen}")),
        ("day", ("Item",), prop("Item", "day", lambda: f"{I()} is due on {Date:day}")),
        ("ok", ("Item",), prop("Item", "ok", lambda: f"{I()} is ok {Boolean:ok}")),
        ("w", ("Item",), prop("Item", "w", lambda: f"{I()} weighs {Float:w}")),
        ("tags", ("Item",), prop("Item", "tags", lambda: f"{I()} is tagged {String:tags}", many=True)),
        ("Big", ("Box",), concept("Big", extends=["Box"])),
        ("weight", ("Box",), prop("Box", "weight", lambda: f"{h.Box} has {Integer:weight}")),
        ("box", ("Item", "Box"), prop("Item", "box", lambda: f"{I()} sits in {h.Box:box}")),
        ("inbox", ("Item", "Box"), prop("Item", "inbox", lambda: f"{I()} fits in {h.Box:inbox}", many=True)),
        ("nxt", ("Item",), prop("Item", "nxt", lambda: f"{I()} precedes {I():nxt}", many=True)),
        ("Special", ("Item",), concept("Special", extends=["Item"])),
        ("grade", ("Special",), prop("Special", "grade", lambda: f"{h.Special} has {Integer:grade}")),
        ("Tool", (), concept("Tool", identify_by={"sku": String})),
        ("Crate", ("Tool",), concept("Crate", extends=["Tool"], identify_by={"label": String})),
        ("volume", ("Crate",), prop("Crate", "volume", lambda: f"{h.Crate} holds {Integer:volume}")),
        ("big", ("Item",), prop("Item", "big", lambda: f"{I()} scores {Integer:big}")),
        ("rule_big", ("big", "qty"), rule_big),
        ("reach", ("Item",), prop("Item", "reach", lambda: f"{I()} leads to {I():reach}", many=True)),
        ("rule_reach", ("reach", "nxt"), rule_reach),
    ]


def declare(m: Any, threshold: int, rng: random.Random | None = None, only: set | None = None) -> Handles:
    """Declare the model on `m`: in the listed order, or a random order that respects what each part needs.

    `only` keeps a subset of the parts (with everything they need).
    """
    h = Handles()
    units = {name: (needs, act) for name, needs, act in _units(m, h, threshold)}
    if only is not None:
        wanted = needed_for(only)
        units = {name: unit for name, unit in units.items() if name in wanted}
    done: set = set()
    pending = list(units)
    while pending:
        ready = [name for name in pending if all(need in done for need in units[name][0])]
        name = ready[0] if rng is None else rng.choice(ready)
        units[name][1]()
        done.add(name)
        pending.remove(name)
    return h


def load(m: Any, h: Handles, rows: Rows) -> None:
    """The facts through the package's own loaders: one frame per kind of fact."""
    Item, Box = h.Item, h.Box

    def frame(records: list, columns: list) -> Any:
        return m.data(pd.DataFrame(records, columns=columns).astype(object))

    values = frame([(i, *v.values()) for i, v in rows.items.items()], ["id", *_VALUE_ATTRS])
    m.define(Item.new(id=values.id))
    for attr in _VALUE_ATTRS:
        stated = frame([(i, v[attr]) for i, v in rows.items.items() if v[attr] is not None], ["id", "v"])
        m.define(getattr(Item, attr)(Item.lookup(id=stated.id), stated.v))
    boxes = frame([(c, n, w) for (c, n), w in rows.boxes.items()], ["code", "n", "w"])
    m.define(Box.new(code=boxes.code, n=boxes.n))
    for (code, n), weight in rows.boxes.items():
        if weight is not None:
            m.define(Box.weight(Box.lookup(code=code, n=n), weight))
    # A reference to a two-part key is looked up by both parts, one literal fact each.
    for i, (code, n) in sorted(rows.box_of.items()):
        m.define(Item.box(Item.lookup(id=i), Box.lookup(code=code, n=n)))
    for i, (code, n) in sorted(rows.inbox):
        m.define(Item.inbox(Item.lookup(id=i), Box.lookup(code=code, n=n)))
    if rows.tags:
        tags = frame(sorted(rows.tags), ["id", "tag"])
        m.define(Item.tags(Item.lookup(id=tags.id), tags.tag))
    if rows.nxt:
        links = frame(sorted(rows.nxt), ["a", "b"])
        m.define(Item.nxt(Item.lookup(id=links.a), Item.lookup(id=links.b)))
    for i, grade in sorted(rows.special.items()):
        m.define(h.Special.new(id=i))
        if grade is not None:
            m.define(h.Special.grade(h.Special.lookup(id=i), grade))
    for label, volume in sorted(rows.crates.items()):
        m.define(h.Crate.new(label=label))
        if volume is not None:
            m.define(h.Crate.volume(h.Crate.lookup(label=label), volume))


# --- the questions -------------------------------------------------------------------------------------


def _value_question(attr: str) -> Callable:
    return lambda m, h: package_rows(m.select(h.Item.id, getattr(h.Item, attr)))


def _questions(parts: set) -> dict:
    """Question name -> (parts it needs, package answer of (model, handles))."""

    def inbox(m: Any, h: Handles) -> list:
        b = h.Box.ref()
        return package_rows(m.where(h.Item.inbox(b)).select(h.Item.id, b.code, b.n))

    def reach(m: Any, h: Handles) -> list:
        y = h.Item.ref()
        return package_rows(m.where(h.Item.reach(y)).select(h.Item.id, y.id))

    def nxt(m: Any, h: Handles) -> list:
        y = h.Item.ref()
        return package_rows(m.where(h.Item.nxt(y)).select(h.Item.id, y.id))

    table = {
        "ids": ({"Item"}, lambda m, h: package_rows(m.select(h.Item.id))),
        **{attr: ({attr}, _value_question(attr)) for attr in _VALUE_ATTRS},
        "tags": ({"tags"}, lambda m, h: package_rows(m.select(h.Item.id, h.Item.tags))),
        "weight": ({"weight"}, lambda m, h: package_rows(m.select(h.Box.code, h.Box.n, h.Box.weight))),
        "box": ({"box"}, lambda m, h: package_rows(m.select(h.Item.id, h.Item.box.code, h.Item.box.n))),
        "inbox": ({"inbox"}, inbox),
        "nxt": ({"nxt"}, nxt),
        "special": ({"grade"}, lambda m, h: package_rows(m.select(h.Special.id, h.Special.grade))),
        "crate": ({"volume"}, lambda m, h: package_rows(m.select(h.Crate.label, h.Crate.volume))),
        "big": ({"rule_big"}, lambda m, h: package_rows(m.select(h.Item.id, h.Item.big))),
        "reach": ({"rule_reach"}, reach),
    }
    return {name: q for name, q in table.items() if q[0] <= parts}


def _closure(pairs: set) -> set:
    # An item reaches itself only along a cycle, as the rules say.
    return set(nx.transitive_closure(nx.DiGraph(list(pairs)), reflexive=False).edges())


def expected(rows: Rows) -> dict:
    """Every question's answer from the facts as written, in plain Python."""
    items = rows.items
    answers = {
        "ids": [(i,) for i in items],
        # A property left unstated reads as a missing value beside its entity.
        **{attr: [(i, v[attr]) for i, v in items.items()] for attr in _VALUE_ATTRS},
        "tags": sorted(rows.tags),
        "weight": [(c, n, w) for (c, n), w in rows.boxes.items()],
        "box": [(i, c, n) for i, (c, n) in rows.box_of.items()],
        "inbox": [(i, c, n) for i, (c, n) in rows.inbox],
        "nxt": sorted(rows.nxt),
        "special": sorted(rows.special.items()),
        "crate": sorted(rows.crates.items()),
        "big": [(i, v["qty"] * 2 if v["qty"] is not None and v["qty"] > rows.threshold else None)
                for i, v in items.items()],
        "reach": sorted(_closure(rows.nxt)),
    }
    return {name: plain(answer) for name, answer in answers.items()}


def _moment(value: Any) -> Any:
    """Dates and timestamps in one form: pandas reads DATE columns as timestamps at midnight."""
    if isinstance(value, pd.Timestamp):
        return value.to_pydatetime()
    if isinstance(value, datetime.date) and not isinstance(value, datetime.datetime):
        return datetime.datetime(value.year, value.month, value.day)
    return value


def plain(answer: list) -> list:
    return normalize([tuple(_moment(v) for v in row) for row in answer])


# --- the file ------------------------------------------------------------------------------------------


def close(m: Any) -> None:
    m.con.close()
    del m
    gc.collect()


# Hand-written SQL over the tables the declarations create, one statement per question.
_FILE_SQL = {
    "ids": "SELECT id FROM item",
    **{attr: f"SELECT id, {attr} FROM item" for attr in _VALUE_ATTRS},
    "weight": "SELECT code, n, weight FROM box",
    "special": "SELECT id, grade FROM special",
    "crate": "SELECT label, volume FROM crate",
}


def file_rows(path: str) -> dict:
    """What plain DuckDB reads from the closed file, without the package."""
    con = duckdb.connect(path, read_only=True)
    try:
        return {name: plain(con.execute(sql).fetchall()) for name, sql in _FILE_SQL.items()}
    finally:
        con.close()


def answers(m: Any, h: Handles, parts: set) -> dict:
    return {name: plain(ask(m, h)) for name, (_, ask) in _questions(parts).items()}


_ALL = {name for name, _, _ in _units(None, Handles(), 0)}


def _write(path: str, seed: int) -> tuple:
    rows = _draw(seed)
    m = tolvin_duckdb.Model(db_path=path)
    # One rule evaluation after the load instead of one per fact.
    with m.deferred_evaluation():
        h = declare(m, rows.threshold)
        load(m, h, rows)
    before = answers(m, h, _ALL)
    assert inspection_faults(m) == []
    close(m)
    return rows, before


@pytest.mark.parametrize("seed", SEEDS[:2])
def test_a_reopened_file_answers_as_before_whatever_the_declaration_order(seed, tmp_path):
    path = str(tmp_path / "model.db")
    rows, before = _write(path, seed)
    want = expected(rows)
    assert before == want
    stored = file_rows(path)
    assert stored == {name: want[name] for name in stored}

    m = tolvin_duckdb.Model(db_path=path)
    h = declare(m, rows.threshold, random.Random(seed))
    assert answers(m, h, _ALL) == want
    assert inspection_faults(m) == []
    # A requirement declared on reopening is checked against the stored rows.
    m.require(h.Item.qty < rows.threshold, name="low_quantities")
    violated = any(v["qty"] is not None and v["qty"] >= rows.threshold for v in rows.items.values())
    try:
        m.select(h.Item.id).to_df()
        refused = False
    except ValueError as error:
        assert "low_quantities" in str(error)
        refused = True
    assert refused == violated
    close(m)


# --- inspection ----------------------------------------------------------------------------------------

_SQL_TYPES = {"Integer": "BIGINT", "String": "VARCHAR", "Float": "DOUBLE", "Boolean": "BOOLEAN", "Date": "DATE",
              "DateTime": "TIMESTAMP", "Number.size(12, 2)": "DECIMAL(12,2)", "Number.size(12,2)": "DECIMAL(12,2)"}


def inspection_faults(m: Any) -> list:
    """Where the schema overview disagrees with the database's own catalog; empty when they agree."""
    con = m.con
    columns: dict = {}
    for table, column, data_type in con.execute(
            "SELECT table_name, column_name, data_type FROM duckdb_columns() WHERE database_name = current_database()"
    ).fetchall():
        columns.setdefault(table, {})[column] = data_type
    keys = {table: sorted(names) for table, names in con.execute(
        "SELECT table_name, constraint_column_names FROM duckdb_constraints() "
        "WHERE constraint_type = 'PRIMARY KEY' AND database_name = current_database()").fetchall()}
    faults = []
    overview = schema_of(m)
    for name, entry in overview["concepts"].items():
        table = m.concept_index[name].table_name
        if table not in columns:
            faults.append(f"{name}: no table {table}")
            continue
        if table in keys and sorted(entry["identity"]) != keys[table]:
            faults.append(f"{name}: identity {entry['identity']} but primary key {keys[table]}")
        for prop, described in entry["properties"].items():
            column = described["column"]
            if column is None:
                continue
            # A multi-valued property lives in its bridge table; a property that a subtype inherits in the
            # table of the concept that declared it.
            declared = m.concept_index[name].properties[prop]
            table = declared.table_name if isinstance(declared, Relationship) else None
            table = table or m.concept_index[declared.source_concept_name].table_name
            have = columns.get(table, {}).get(column)
            if have is None:
                faults.append(f"{name}.{prop}: no column {table}.{column}")
                continue
            kind = described["type"]
            kind = getattr(kind, "name", kind)
            if str(kind) in _SQL_TYPES and have != _SQL_TYPES[str(kind)]:
                faults.append(f"{name}.{prop}: type {kind} but {table}.{column} is {have}")
        for rel, described in entry["relationships"].items():
            if described["target"] not in overview["concepts"]:
                faults.append(f"{name}.{rel}: target {described['target']} is not a concept")
    return faults


def schema_of(m: Any) -> dict:
    from tolvin_duckdb.semantics import inspect as si
    return si.schema(m).to_dict()


# --- reopening with less, more, or read-only -------------------------------------------------------------


def _written(tmp_path: Any, seed: int) -> tuple:
    """(file path, facts, expected answers, a generator for the rest of the test) of a closed file."""
    path = str(tmp_path / "model.db")
    rows, _ = _write(path, seed)
    return path, rows, expected(rows), random.Random(seed)


def _reopen_all(path: str, rows: Rows, seed: int) -> dict:
    m = tolvin_duckdb.Model(db_path=path)
    h = declare(m, rows.threshold, random.Random(seed + 1))
    got = answers(m, h, _ALL)
    close(m)
    return got


@pytest.mark.parametrize("seed", SEEDS[2:3])
def test_a_model_declaring_part_of_the_file_reads_its_part_and_loses_nothing(seed, tmp_path):
    path, rows, want, rng = _written(tmp_path, seed)
    only = set(rng.sample(sorted(_ALL), rng.randint(1, 5)))

    m = tolvin_duckdb.Model(db_path=path)
    h = declare(m, rows.threshold, rng, only)
    got = answers(m, h, needed_for(only))
    assert got == {name: want[name] for name in got}, sorted(only)
    assert inspection_faults(m) == []
    close(m)
    assert _reopen_all(path, rows, seed) == want


def needed_for(only: set) -> set:
    """The parts declared when `only` is asked for: the names and everything they need."""
    units = {name: needs for name, needs, _ in _units(None, Handles(), 0)}
    wanted, stack = set(), list(only)
    while stack:
        name = stack.pop()
        if name not in wanted:
            wanted.add(name)
            stack.extend(units[name])
    return wanted


@pytest.mark.parametrize("seed", SEEDS[4:5])
def test_parts_added_after_reopening_are_stored_beside_the_old_ones(seed, tmp_path):
    path, rows, want, rng = _written(tmp_path, seed)
    colours = {i: rng.choice(("red", "teal")) for i in rng.sample(sorted(rows.items), len(rows.items) // 2)}
    rare = sorted(rng.sample(sorted(rows.items), len(rows.items) // 3))
    low = rng.randint(0, 30)

    def more(m: Any, h: Handles) -> None:
        Item = h.Item
        Item.colour = m.Property(f"{Item} is painted {String:colour}")
        h["Rare"] = m.Concept("Rare", extends=[Item])
        h.Rare.since = m.Property(f"{h.Rare} is rare since {Date:since}")
        Item.small = m.Property(f"{Item} is small by {Integer:small}")
        x = Item.ref()
        m.where(x.qty < low).define(x.small(low - x.qty))

    def extra(m: Any, h: Handles) -> dict:
        return {
            "colour": plain(package_rows(m.select(h.Item.id, h.Item.colour))),
            "rare": plain(package_rows(m.select(h.Rare.id, h.Rare.since))),
            "small": plain(package_rows(m.select(h.Item.id, h.Item.small))),
        }

    since = datetime.date(2024, 2, 29)
    want_extra = {
        "colour": plain([(i, colours.get(i)) for i in rows.items]),
        "rare": plain([(i, since) for i in rare]),
        "small": plain([(i, low - v["qty"] if v["qty"] is not None and v["qty"] < low else None)
                        for i in rows.items for v in (rows.items[i],)]),
    }

    m = tolvin_duckdb.Model(db_path=path)
    h = declare(m, rows.threshold, rng)
    more(m, h)
    painted = m.data(pd.DataFrame(sorted(colours.items()), columns=["id", "colour"]).astype(object))
    m.define(h.Item.colour(h.Item.lookup(id=painted.id), painted.colour))
    if rare:
        frame = m.data(pd.DataFrame({"id": rare, "since": [since] * len(rare)}).astype(object))
        m.define(h.Rare.new(id=frame.id, since=frame.since))
    assert answers(m, h, _ALL) == want
    assert extra(m, h) == want_extra
    assert inspection_faults(m) == []
    close(m)

    m = tolvin_duckdb.Model(db_path=path)
    h = declare(m, rows.threshold, random.Random(seed + 2))
    more(m, h)
    assert answers(m, h, _ALL) == want
    assert extra(m, h) == want_extra
    close(m)


@pytest.mark.parametrize("seed", SEEDS[5:6])
def test_a_file_opened_read_only_answers_from_what_is_stored(seed, tmp_path):
    # Rules store their results, which a read-only database refuses: the model declares everything else.
    path = str(tmp_path / "model.db")
    rows, _ = _write(path, seed)
    want = expected(rows)
    parts = _ALL - {"rule_big", "rule_reach"}
    m = tolvin_duckdb.Model(db_path=path, config={"access_mode": "READ_ONLY"})
    h = declare(m, rows.threshold, None, parts)
    got = answers(m, h, parts)
    assert got == {name: want[name] for name in got}
    assert inspection_faults(m) == []
    close(m)
