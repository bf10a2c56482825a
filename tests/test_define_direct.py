"""`define` on a query without filters: rows written at once, on a real model and engine."""
from __future__ import annotations

from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

import tolvin_duckdb
from tolvin_duckdb.query import Query
from tolvin_duckdb.types import Integer, Number, String
from tolvin_duckdb.warning_kinds import MarloWarning


@pytest.fixture
def people():
    model = tolvin_duckdb.Model()
    Dept = model.Concept("Dept", identify_by={"code": String})
    Person = model.Concept("Person", identify_by={"pid": Integer})
    Person.age = model.Property(f"{Person} has {Integer:age}")
    Person.name = model.Property(f"{Person} has {String:name}")
    Person.dept = model.Property(f"{Person} works in {Dept}")
    Person.knows = model.Relationship(f"{Person} knows {Person}")
    Person.tag = model.Relationship(f"{Person} has {String:tag}")
    model.con.execute("INSERT INTO dept VALUES ('D1'), ('D2')")
    model.con.execute("INSERT INTO person (pid, name) VALUES (1, 'Ann'), (2, 'Bob'), (3, NULL)")
    return model, Person, Dept


def _rows(model, sql):
    return model.con.execute(sql).fetchall()


def _define(model, *consequences):
    return Query(model, []).define(*consequences)


def _no_missing_texts(model, table):
    rows = _rows(model, "SELECT * FROM " + table)
    assert not any(cell in ("None", "nan", "NaN", "NaT", "<NA>") for row in rows for cell in row)


# --- dispatch ---------------------------------------------------------------


def test_define_without_filters_writes_and_marks_rules_dirty(people):
    model, Person, _ = people
    model.datalog_dirty = False
    p = Person.ref()
    assert model.select(p).define(Person.age(p, 30)) is model
    assert _rows(model, "SELECT pid, age FROM person ORDER BY pid") == [(1, 30), (2, 30), (3, 30)]
    assert model.datalog_dirty is True


def test_a_write_into_a_relation_a_rule_heads_is_kept_beside_what_the_rule_derives(people):
    model, Person, _ = people
    p = Person.ref()
    model.where(p.pid == 1).define(Person.age(p, 10))
    model.define(Person.age(Person.lookup(pid=2), 20))
    got = model.where(p.age > 0).select(p.pid, p.age).to_df()
    assert sorted(map(tuple, got.values.tolist())) == [(1, 10), (2, 20)]


def test_unrecognised_consequence_is_skipped_with_a_warning(people, capsys):
    model, Person, _ = people
    model.datalog_dirty = False
    _define(model, Person.name(Person.lookup(pid=1), "A"), 42, Person.name(Person.lookup(pid=2), "B"))
    assert capsys.readouterr().out.endswith(
        "WARNING: run_raw_define() got an unrecognized consequence type 'int'; skipping it "
        "(no insert/update applied for this consequence).\n"
    )
    assert _rows(model, "SELECT name FROM person ORDER BY pid") == [("A",), ("B",), (None,)]
    assert model.datalog_dirty is True


# --- property values ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "target, expected",
    [
        (30, [30, 30, 30]),
        (np.int64(7), [7, 7, 7]),
        (None, [None, None, None]),
        (float("nan"), [None, None, None]),
    ],
)
def test_value_road_writes_the_value_to_every_entity(people, target, expected):
    model, Person, _ = people
    model.con.execute("UPDATE person SET age = 1")
    p = Person.ref()
    _define(model, Person.age(p, target))
    assert [r[0] for r in _rows(model, "SELECT age FROM person ORDER BY pid")] == expected


def test_flag_road_sets_true_and_null(people):
    model, Person, _ = people
    Person.active = model.Relationship(f"{Person} is active")
    _define(model, Person.active(Person.lookup(pid=1)))
    _define(model, Person.active(Person.lookup(pid=2), None))
    assert _rows(model, "SELECT pid, active FROM person WHERE pid < 3 ORDER BY pid") == [
        (1, True), (2, None)
    ]


def test_value_from_another_property_and_a_missing_cell_is_null(people):
    model, Person, _ = people
    Person.label = model.Property(f"{Person} has {String:label}")
    p = Person.ref()
    _define(model, Person.label(p, p.name))
    assert _rows(model, "SELECT label FROM person ORDER BY pid") == [("Ann",), ("Bob",), (None,)]
    _no_missing_texts(model, "person")


def test_two_part_key_and_lookup_lists(people):
    model, _, _ = people
    Seat = model.Concept("Seat", identify_by={"row": Integer, "num": Integer})
    Seat.holder = model.Property(f"{Seat} has {String:holder}")
    model.con.execute("INSERT INTO seat (row, num) VALUES (1, 1), (1, 2), (2, 1)")
    _define(model, Seat.holder(Seat.ref(), "x"))
    assert _rows(model, "SELECT count(*) FROM seat WHERE holder = 'x'") == [(3,)]
    _define(model, Seat.holder(Seat.lookup(row=[1, 2], num=[2, 1]), "y"))
    assert _rows(model, "SELECT row, num FROM seat WHERE holder = 'y' ORDER BY row") == [(1, 2), (2, 1)]


def test_lookup_list_with_a_scalar_value_runs_no_query(people, monkeypatch):
    model, Person, _ = people

    def no_query(self):
        raise AssertionError("no value query expected")

    monkeypatch.setattr(Query, "to_df", no_query)
    _define(model, Person.age(Person.lookup(pid=[1, 2, 3]), 5))
    assert [r[0] for r in _rows(model, "SELECT age FROM person ORDER BY pid")] == [5, 5, 5]


def test_lookup_list_by_another_field_finds_the_entities(people):
    model, Person, _ = people
    _define(model, Person.age(Person.lookup(name=["Bob"]), 9))
    assert _rows(model, "SELECT pid FROM person WHERE age = 9") == [(2,)]
    # A position naming nobody is refused, with the rest of the call.
    with pytest.raises(ValueError, match=r"Person.lookup\(name='Nobody'\) at one of their positions, which matches no Person row"):
        _define(model, Person.age(Person.lookup(name=["Ann", "Nobody"]), 8))
    assert _rows(model, "SELECT pid FROM person WHERE age = 8") == []


def test_foreign_key_property_links_by_the_target_key(people):
    model, Person, Dept = people
    _define(model, Person.dept(Person.lookup(pid=1), Dept.lookup(code="D2")))
    _define(model, Person.lookup(pid=2).dept(Dept.lookup(code="D1")))
    _define(model, Person.dept(Person.lookup(pid=3), "D1"))
    assert _rows(model, "SELECT pid, dept_id FROM person ORDER BY pid") == [
        (1, "D2"), (2, "D1"), (3, "D1")
    ]
    assert _rows(model, "SELECT count(*) FROM person") == [(3,)]


def test_relationship_to_a_value_goes_to_its_bridge(people):
    model, Person, _ = people
    _define(model, Person.tag(Person.lookup(pid=1), "red"))
    _define(model, Person.tag(Person.lookup(pid=1), "red"))
    _define(model, Person.tag(Person.lookup(pid=2), None))
    assert _rows(model, "SELECT source_id, tag FROM rel_person_tag") == [(1, "red")]


# --- relationship calls ---------------------------------------------------------------------


def test_relationship_rows_accumulate_and_unrelated_references_cross(people):
    model, Person, _ = people
    a, b = Person.ref(), Person.ref()
    _define(model, Person.knows(Person.lookup(pid=[1, 2]), Person.lookup(pid=[2, 3])))
    _define(model, Person.knows(Person.lookup(pid=[2]), Person.lookup(pid=[3])))
    assert sorted(_rows(model, "SELECT * FROM rel_person_knows_person")) == [(1, 2), (2, 3)]
    _define(model, Person.knows(a, b))
    assert len(_rows(model, "SELECT * FROM rel_person_knows_person")) == 9


@pytest.mark.parametrize(
    "sources, targets, expected",
    [
        ([1, 2], 3, [(1, 3), (2, 3)]),
        ([1, None], [2, 2], [(1, 2)]),
        ([1, float("nan")], [2, 2], [(1, 2)]),
    ],
)
def test_lookup_lists_pair_by_position_and_skip_missing_ends(people, sources, targets, expected):
    model, Person, _ = people
    _define(model, Person.knows(Person.lookup(pid=sources), Person.lookup(pid=targets)))
    assert sorted(_rows(model, "SELECT * FROM rel_person_knows_person")) == expected
    _no_missing_texts(model, "rel_person_knows_person")


def test_lookup_lists_of_different_lengths_are_refused_before_writing(people):
    # Paired up to the shorter list, the link of person 3 would be dropped without a word.
    model, Person, _ = people
    with pytest.raises(ValueError, match=r"lists must be of one length; got Person.lookup\(pid=<3 values>\), "
                                         r"Person.lookup\(pid=<2 values>\)"):
        _define(model, Person.knows(Person.lookup(pid=[1, 2, 3]), Person.lookup(pid=[2, 3])))
    with pytest.raises(ValueError, match="lists must be of one length"):
        _define(model, Person.age(Person.lookup(pid=[1, 2], name=["Ann"]), 5))
    assert _rows(model, "SELECT * FROM rel_person_knows_person") == []
    assert _rows(model, "SELECT count(age) FROM person") == [(0,)]


def test_lookup_by_a_non_key_field_links_the_found_entity(people):
    model, Person, _ = people
    _define(model, Person.knows(Person.lookup(name=["Ann"]), Person.lookup(pid=[3])))
    assert _rows(model, "SELECT * FROM rel_person_knows_person") == [(1, 3)]
    # Nobody named, or a key no Person has: a link to nothing, refused with the rest of the call.
    for names, pids in ((["Bob", "Nobody"], [3, 3]), (["Bob", "Ann"], [3, 99])):
        with pytest.raises(ValueError, match="matches no Person row"):
            _define(model, Person.knows(Person.lookup(name=names), Person.lookup(pid=pids)))
    assert _rows(model, "SELECT * FROM rel_person_knows_person") == [(1, 3)]


def test_missing_bridge_is_created_with_key_types(people):
    model, Person, Dept = people
    Person.visited = model.Relationship(f"{Person} visited {Dept}")
    model.con.execute("DROP TABLE rel_person_visited_dept")
    _define(model, Person.visited(Person.lookup(pid=[1]), Dept.lookup(code=["D1"])))
    types = _rows(
        model,
        "SELECT column_name, data_type FROM duckdb_columns() "
        "WHERE table_name = 'rel_person_visited_dept' ORDER BY column_index",
    )
    assert types == [("source_id", "BIGINT"), ("target_id", "VARCHAR")]
    assert _rows(model, "SELECT * FROM rel_person_visited_dept") == [(1, "D1")]


# --- new entities -------------------------------------------------------------------------------


def test_new_entities_from_a_query_with_an_undeclared_field(people):
    model, Person, _ = people
    Badge = model.Concept("Badge", identify_by={"num": Integer})
    p = Person.ref()
    with pytest.warns(MarloWarning, match=r"Badge.new\(holder=...\): 'holder' is not a property of Badge.*properties: num"):
        _define(model, Badge.new(num=p.pid, holder=p.name))
    assert "holder" in Badge.properties
    assert _rows(model, "SELECT num, holder FROM badge ORDER BY num") == [
        (1, "Ann"), (2, "Bob"), (3, None)
    ]
    _no_missing_texts(model, "badge")


def test_running_twice_keeps_the_first_row_of_each_key(people):
    model, Person, _ = people
    Badge = model.Concept("Badge", identify_by={"num": Integer})
    Badge.holder = model.Property(f"{Badge} has {String:holder}")
    _define(model, Badge.new(num=Person.ref().pid, holder="first"))
    _define(model, Badge.new(num=Person.ref().pid, holder="second"))
    assert _rows(model, "SELECT DISTINCT holder FROM badge") == [("first",)]


def test_bridge_pairs_share_the_id_drawn_for_the_row(people):
    model, Person, _ = people
    Note = model.Concept("Note")
    Note.text = model.Property(f"{Note} has {String:text}")
    Note.about = model.Relationship(f"{Note} is about {Person}")
    p = Person.ref()
    _define(model, Note.new(text=p.name, about=p))
    notes = _rows(model, "SELECT id, text FROM note")
    pairs = _rows(model, "SELECT source_id, target_id FROM rel_note_about_person")
    assert len(notes) == 3 and len(pairs) == 3
    by_id = dict(notes)
    assert sorted((target, by_id[source]) for source, target in pairs) == [
        (1, "Ann"), (2, "Bob"), (3, None)
    ]


def test_failed_entity_insert_prints_the_report(people, capsys):
    model, Person, _ = people
    Badge = model.Concept("Badge", identify_by={"num": Integer})
    Badge.size = model.Property(f"{Badge} has {Integer:size}")
    p = Person.ref()
    with pytest.raises(Exception):
        _define(model, Badge.new(num=p.pid, size=p.name))
    out = capsys.readouterr().out
    assert "\n--- ERROR IN DEFINITION ---\nConcept: Badge\nSQL: INSERT OR IGNORE INTO \"badge\"" in out
    assert "Tuples count: 3\n" in out


def test_three_concept_relationship_fills_source_middle_and_target(people):
    model, Person, Dept = people
    Person.assigned = model.Relationship(f"{Person} assigned to {Dept} by {Person}")
    table = Person.properties["assigned"].mapped_to.table_name
    _define(
        model,
        Person.assigned(Person.lookup(pid=[1, 2]), Dept.lookup(code=["D1", "D2"]), Person.lookup(pid=[3, 3])),
    )
    assert sorted(_rows(model, "SELECT source_id, field_1, target_id FROM " + table)) == [
        (1, "D1", 3), (2, "D2", 3)
    ]


def test_call_on_the_declaration_itself_writes_like_a_reference_call(people):
    model, Person, _ = people
    age = Person.properties["age"]
    _define(model, age(Person.lookup(pid=2), 44))
    assert _rows(model, "SELECT pid FROM person WHERE age = 44") == [(2,)]


def test_lookup_lists_refuse_an_expression_value(people):
    model, Person, _ = people
    p = Person.ref()
    with pytest.raises(ValueError, match="only write a literal value"):
        _define(model, Person.age(Person.lookup(pid=[1, 2]), p.pid))
    assert _rows(model, "SELECT count(age) FROM person") == [(0,)]


# --- values wider than a double ---------------------------------------------------------------

# Each beyond a double's 53 bits: a wide decimal, one that rounds up past its own precision, the
# largest integers of BIGINT and of DECIMAL(38,0).
_WIDE = (
    Decimal("1234567890123456789.0123456789"),
    Decimal("99999999999999.9999"),
    2**63 - 1,
    Decimal("-99999999999999999999999999999999999999"),
)


@pytest.fixture
def ledger():
    model = tolvin_duckdb.Model()
    Item = model.Concept("Item", identify_by={"id": Integer})
    Item.w = model.Property(f"{Item} has {Number.size(38, 10):w}")
    Item.d = model.Property(f"{Item} has {Number.size(18, 4):d}")
    Item.n = model.Property(f"{Item} has {Integer:n}")
    Item.big = model.Property(f"{Item} has {Number.size(38, 0):big}")
    return model, Item


def test_new_entities_keep_every_digit_of_literal_values(ledger):
    model, Item = ledger
    w, d, n, big = _WIDE
    # copy_negate is exact; unary minus rounds to the decimal context's 28 digits.
    negated = (w.copy_negate(), d.copy_negate(), -n, big.copy_negate())
    _define(
        model,
        Item.new(id=1, w=w, d=d, n=n, big=big),
        Item.new(id=2, **dict(zip(("w", "d", "n", "big"), negated))),
    )
    assert _rows(model, "SELECT w, d, n, big FROM item ORDER BY id") == [_WIDE, negated]


@pytest.mark.parametrize("engine_compiler", [True, False], ids=["engine", "python_compiler"])
def test_values_copied_by_a_query_keep_every_digit(ledger, engine_compiler):
    # The NULL row matters: beside a NULL an integer column is read into a frame as float64.
    # Without the engine's compiler the rows come back as JSON text instead of a frame.
    model, Item = ledger
    model.use_cpp_compiler = engine_compiler
    model.con.execute(
        "INSERT INTO item VALUES (1, ?, ?, ?, ?), (2, NULL, NULL, NULL, NULL)", list(_WIDE)
    )
    Copy = model.Concept("Copy", identify_by={"id": Integer})
    Copy.w = model.Property(f"{Copy} has {Number.size(38, 10):w}")
    Copy.d = model.Property(f"{Copy} has {Number.size(18, 4):d}")
    Copy.n = model.Property(f"{Copy} has {Integer:n}")
    Copy.big = model.Property(f"{Copy} has {Number.size(38, 0):big}")
    Item.w2 = model.Property(f"{Item} has {Number.size(38, 10):w2}")
    Item.n2 = model.Property(f"{Item} has {Integer:n2}")
    Item.tagged = model.Relationship(f"{Item} is tagged {Integer:tag}")
    i = Item.ref()
    _define(model, Copy.new(id=i.id, w=i.w, d=i.d, n=i.n, big=i.big))
    _define(model, Item.w2(i, i.w), Item.n2(i, i.n), Item.tagged(i, i.n))
    assert _rows(model, "SELECT id, w, d, n, big FROM copy ORDER BY id") == [
        (1, *_WIDE), (2, None, None, None, None)
    ]
    assert _rows(model, "SELECT w2, n2 FROM item ORDER BY id") == [(_WIDE[0], _WIDE[2]), (None, None)]
    table = Item.properties["tagged"].mapped_to.table_name
    assert _rows(model, "SELECT * FROM " + table) == [(1, _WIDE[2])]


_KNOWS_FACT = ([(1, 2), (3, 1)], {1: 40, 2: None, 3: None})


@pytest.mark.parametrize(
    "fact, expected",
    [
        (lambda P: P.lookup(pid=3).knows(P.lookup(pid=1)), _KNOWS_FACT),
        (lambda P: P.knows(P.lookup(pid=3), P.lookup(pid=1)), _KNOWS_FACT),
        (lambda P: P.lookup(pid=3).age(99), ([(1, 2)], {1: 40, 2: None, 3: 99})),
    ],
    ids=["relationship on a lookup", "relationship call", "property on a lookup"],
)
def test_a_model_define_of_a_fact_on_a_rule_headed_relation_is_kept_beside_the_rule(people, fact, expected):
    # Written into the table, the fact stays there through every later evaluation of the rule.
    model, Person, _ = people
    a, b = Person.ref(), Person.ref()
    model.where(a.name == "Ann", b.name == "Bob").define(a.knows(b))
    model.where(Person.name == "Ann").define(Person.age(40))
    assert sorted(map(tuple, model.where(a.knows(b)).select(a.pid, b.pid).to_df().values.tolist())) == [(1, 2)]
    model.define(fact(Person))
    for _ in range(2):
        knows = sorted(map(tuple, model.where(a.knows(b)).select(a.pid, b.pid).to_df().values.tolist()))
        ages = dict(_rows(model, "SELECT pid, age FROM person"))
        assert (knows, ages) == expected
        model.datalog_dirty = True


@pytest.mark.parametrize(
    "fact, rule, expected",
    [
        (lambda P: P.lookup(pid=3).knows(P.lookup(pid=1)), lambda a, b: a.knows(b), ([(1, 2), (3, 1)], None)),
        (lambda P: P.knows(P.lookup(pid=3), P.lookup(pid=1)), lambda a, b: a.knows(b), ([(1, 2), (3, 1)], None)),
        (lambda P: P.lookup(pid=3).age(7), lambda a, b: a.age(40), ([], 7)),
    ],
    ids=["relationship on a lookup", "relationship call", "property on a lookup"],
)
def test_a_rule_over_a_relation_that_facts_already_fill_keeps_them(people, fact, rule, expected):
    model, Person, _ = people
    model.define(fact(Person))
    a, b = Person.ref(), Person.ref()
    model.where(a.name == "Ann", b.name == "Bob").define(rule(a, b))
    knows = sorted(map(tuple, model.where(a.knows(b)).select(a.pid, b.pid).to_df().values.tolist()))
    ages = dict(_rows(model, "SELECT pid, age FROM person"))
    assert (knows, ages[3]) == expected
    assert ages[1] == (40 if expected[0] == [] else None)


# --- flags written by model.define ----------------------------------------------------------


@pytest.fixture
def lines():
    model = tolvin_duckdb.Model()
    Line = model.Concept("Line", identify_by={"lid": Integer})
    Line.name = model.Property(f"{Line} has {String:name}")
    Line.drawn = model.Relationship(f"{Line} is visible")
    model.con.execute("INSERT INTO line (lid, name) VALUES (10, 'a'), (11, 'b'), (12, 'c'), (13, 'b')")
    return model, Line


def _drawn(model, Line):
    line = Line.ref()
    read = sorted(model.where(Line.drawn(line)).select(line.lid).to_df()["lid"])
    assert read == [r[0] for r in _rows(model, "SELECT lid FROM line WHERE drawn ORDER BY lid")]
    return read


@pytest.mark.parametrize(
    "write, flagged",
    [
        (lambda m, L: m.define(L.drawn(L.lookup(lid=11))), [11]),
        (lambda m, L: m.define(L.drawn(L.lookup(name="b"))), [11, 13]),
        (lambda m, L: m.define(L.drawn(L.lookup(lid=99))), []),
        (lambda m, L: m.where(L.lid > 11).define(L.drawn(L)), [12, 13]),
        (lambda m, L: m.define(L.drawn(L.lookup(lid=[10, 12]))), [10, 12]),
        (lambda m, L: m.define(L.drawn(L.lookup(lid=pd.Series([13, 10])))), [10, 13]),
        (lambda m, L: m.define(L.drawn(L.lookup(lid=m.data(pd.DataFrame({"k": [12]})).k))), [12]),
        (lambda m, L: _define(m, L.drawn(L.lookup(lid=12))), [12]),
    ],
)
def test_flag_set_through_each_road_reads_back(lines, write, flagged):
    model, Line = lines
    write(model, Line)
    assert _drawn(model, Line) == flagged


def test_flag_given_false_or_none_and_a_frame_key_matching_nothing(lines):
    model, Line = lines
    model.define(Line.drawn(Line.lookup(lid=[10, 11, 12])))
    model.define(Line.drawn(Line.lookup(lid=10), False))
    model.define(Line.drawn(Line.lookup(lid=11), None))
    assert _rows(model, "SELECT lid, drawn FROM line ORDER BY lid") == [
        (10, False), (11, None), (12, True), (13, False)
    ]
    frame = model.data(pd.DataFrame({"k": [13, 77]}))
    with pytest.raises(ValueError, match=r"column 'k', which contains value\(s\) matching no Line row: 77"):
        model.define(Line.drawn(Line.lookup(lid=frame.k)))
    assert _drawn(model, Line) == [12]


def test_flag_called_directly_with_a_value_writes_that_value(lines):
    model, Line = lines
    drawn = Line.properties["drawn"]
    model.define(Line.drawn(Line.lookup(lid=[10, 11, 12])))
    # Was: the direct form dropped its value and set the flag, False included.
    model.define(drawn(Line.lookup(lid=10), False), drawn(Line.lookup(lid=11), None))
    model.define(drawn(Line.lookup(lid=13), np.bool_(True)))
    assert _rows(model, "SELECT lid, drawn FROM line ORDER BY lid") == [
        (10, False), (11, None), (12, True), (13, True)
    ]


def test_a_property_given_only_its_entity_is_refused_not_written_as_a_flag(lines):
    # Was: taken for a flag, which stored 'true' in the text column and 1 in the integer one.
    model, Line = lines
    Line.width = model.Property(f"{Line} has {Integer:width}")
    for name in ("name", "width"):
        with pytest.raises(ValueError, match="'" + name + "' was given only its entity, but it is not a flag"):
            model.define(getattr(Line, name)(Line.lookup(lid=10)))
    assert _rows(model, "SELECT lid, name, width FROM line ORDER BY lid") == [
        (10, "a", None), (11, "b", None), (12, "c", None), (13, "b", None)
    ]


@pytest.mark.parametrize("value", ["yes", "no", "maybe", 1, 0, 2.5, np.int64(1), Decimal("1")])
def test_flag_refuses_a_value_other_than_true_false_or_none(lines, value):
    # DuckDB would cast most of these to true or false without a word.
    model, Line = lines
    line = Line.ref()
    drawn = Line.properties["drawn"]
    calls = [
        lambda: Line.drawn(Line.lookup(lid=10), value),
        lambda: drawn(Line.lookup(lid=10), value),
        lambda: line.drawn(value),
    ]
    for call in calls:
        with pytest.raises(TypeError, match=r"^'drawn' is a flag of Line: .* takes are True and False"):
            call()
    assert _rows(model, "SELECT count(*) FROM line WHERE drawn IS DISTINCT FROM false") == [(0,)]


@pytest.mark.parametrize(
    "write",
    [
        lambda m, S: m.define(S.taken(S.lookup(row=2, num=1))),
        lambda m, S: m.where(S.row == 2, S.num == 1).define(S.taken(S)),
    ],
)
def test_flag_on_a_concept_with_a_two_part_key(people, write):
    model, _, _ = people
    Seat = model.Concept("Seat", identify_by={"row": Integer, "num": Integer})
    Seat.taken = model.Relationship(f"{Seat} is taken")
    model.con.execute("INSERT INTO seat (row, num) VALUES (1, 1), (1, 2), (2, 1), (2, 2)")
    write(model, Seat)
    seat = Seat.ref()
    read = model.where(Seat.taken(seat)).select(seat.row, seat.num).to_df()
    assert list(map(tuple, read.itertuples(index=False, name=None))) == [(2, 1)]
