"""Lookups by lists read the entities of all their positions at once, matching as one query per position would."""
from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

import tolvin_duckdb
from tolvin_duckdb.lookup_key_sets import keys_by_positions
from tolvin_duckdb.query import Query
from tolvin_duckdb.query_define_support import is_missing
from tolvin_duckdb.types import Integer, String

# (row, num, holder) of the stored seats.
SEATS = [(1, 1, "a"), (1, 2, "b"), (2, 1, "b"), (2, 2, None), (3, 1, "o'c")]


@pytest.fixture
def seats():
    model = tolvin_duckdb.Model()
    seat = model.Concept("Seat", identify_by={"row": Integer, "num": Integer})
    seat.holder = model.Property(f"{seat} has {String:holder}")
    model.con.executemany("INSERT INTO seat (row, num, holder) VALUES (?, ?, ?)", [list(s) for s in SEATS])
    return model, seat


def _expected(conditions: dict) -> list:
    """The (row, num) of the seats whose fields equal the conditions (None: no value), in plain Python."""
    index = {"row": 0, "num": 1, "holder": 2}
    return sorted((s[0], s[1]) for s in SEATS if all(s[index[f]] == v for f, v in conditions.items()))


# Positions read together; each result is checked against the plain-Python filter.
_READ = [
    {"row": 1, "num": 2},
    {"row": 3, "num": 3},  # no such seat
    {"holder": "b"},  # two seats
    {"holder": None},  # a missing value asks for NULL
    {"holder": "o'c"},
    {"row": np.int64(2), "holder": "b"},
    {"num": 1},
]
# Positions whose values compare otherwise (a float or a text for an integer column): left to the caller.
_LEFT = [{"row": 1.0, "num": 1}, {"row": "1", "num": 1}, {"row": 2**70, "num": 1}]


def test_positions_are_read_as_their_fields_say_and_others_are_left(seats):
    model, seat = seats
    found = keys_by_positions(model, seat, ["row", "num"], _READ + _LEFT, is_missing)
    assert [sorted(keys) for keys in found[: len(_READ)]] == [_expected(p) for p in _READ]
    assert found[len(_READ):] == [None] * len(_LEFT)


def test_lookups_by_lists_write_the_seats_they_name_and_refuse_a_position_naming_none(seats):
    model, seat = seats
    # Integer positions, a float column with a missing value (read one by one), and a non-key field.
    Query(model, []).define(seat.holder(seat.lookup(row=[1, 2], num=[1, 1]), "x"))
    Query(model, []).define(seat.holder(seat.lookup(row=pd.Series([2.0, None]), num=[2, 2]), "y"))
    Query(model, []).define(seat.holder(seat.lookup(holder=["b", "o'c"]), "z"))
    stored = model.con.execute("SELECT row, num, holder FROM seat ORDER BY row, num").fetchall()
    assert stored == [(1, 1, "x"), (1, 2, "z"), (2, 1, "x"), (2, 2, "y"), (3, 1, "z")]
    for lookup, shown in [
        (seat.lookup(row=[1, 9], num=[1, 9]), "Seat.lookup(row=9, num=9)"),
        (seat.lookup(holder=["x", "nobody"]), "Seat.lookup(holder='nobody')"),
    ]:
        with pytest.raises(ValueError, match=r"names " + shown.replace("(", r"\(").replace(")", r"\)")
                           + " at one of their positions, which matches no Seat row"):
            Query(model, []).define(seat.holder(lookup, "w"))
    assert model.con.execute("SELECT count(*) FROM seat WHERE holder = 'w'").fetchone() == (0,)


def test_links_written_by_lookups_by_lists_are_stored_once_and_reach_the_edge_cache():
    model = tolvin_duckdb.Model()
    org = model.Concept("Org", identify_by={"region": String, "num": Integer})
    doc = model.Concept("Doc", identify_by={"did": Integer})
    doc.owner = model.Relationship(f"{doc} has {org:owner}")
    model.define(*[doc.new(did=d) for d in range(4)], org.new(region="n", num=1), org.new(region="s", num=2))
    Query(model, []).define(doc.owner(doc.lookup(did=[0, 1, 2, 3, 0]), org.lookup(region=["n", "s", "s", "n", "n"],
                                                                                 num=[1, 2, 2, 1, 1])))
    linked = model.con.execute(
        "SELECT r.source_id, o.region FROM rel_doc_owner_org r JOIN org o ON CAST(r.target_id AS VARCHAR) = "
        "CAST(o.id AS VARCHAR) ORDER BY r.source_id"
    ).fetchall()
    assert linked == [(0, "n"), (1, "s"), (2, "s"), (3, "n")]  # the repeated (0, n) once
    count = "SELECT marlo_edge_cache_count('rel_doc_owner_org', ?, ?)"
    assert model.con.execute(count, ["source_id", "target_id"]).fetchone() == (4,)
    assert model.con.execute(count, ["target_id", "source_id"]).fetchone() == (4,)
