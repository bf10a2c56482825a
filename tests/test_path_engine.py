"""Path walks and regular path queries run through the real engine.

Each test is skipped while the loaded engine lacks the piece it needs: the path
walk (the repetition record on a traversal variable) or the `marlo_rpq_walk`
table function.
"""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb import rpq
from tolvin_duckdb.types import Integer

_NO_PATH_WALK = "record kind 16"


def _people():
    # follows: 1 -> 2; knows: 2 -> 3 -> 4, and 1 -> 4 directly.
    model = tolvin_duckdb.Model()
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.age = model.Property(f"{Person} has {Integer:age}")
    Person.follows = model.Relationship(f"{Person} follows {Person}")
    Person.knows = model.Relationship(f"{Person} knows {Person}")
    model.con.execute("INSERT INTO person (id, age) VALUES (1, 20), (2, 30), (3, 40), (4, 50)")
    model.define(Person.follows(Person.new(id=1), Person.new(id=2)))
    model.define(
        Person.knows(Person.new(id=2), Person.new(id=3)),
        Person.knows(Person.new(id=3), Person.new(id=4)),
        Person.knows(Person.new(id=1), Person.new(id=4)),
    )
    return model, Person


def _has_function(model, name: str) -> bool:
    rows = model.con.execute(
        "SELECT 1 FROM duckdb_functions() WHERE function_name = ?", [name]
    ).fetchall()
    return bool(rows)


@pytest.fixture
def walkable():
    model, Person = _people()
    u, v = Person.ref("u"), Person.ref("v")
    probe = model.path(u, Person.knows.repeat(1, 1), v).all_paths()
    try:
        model.select(u.id, probe.path_id).to_df()
    except Exception as exc:
        if _NO_PATH_WALK in str(exc):
            pytest.skip("engine lacks the path walk (repetition record on a traversal variable)")
        raise
    return model, Person


@pytest.fixture
def rpq_ready():
    model, Person = _people()
    if not _has_function(model, "marlo_rpq_walk"):
        pytest.skip("engine lacks marlo_rpq_walk")
    return model, Person


def test_path_walk_rows_per_node(walkable):
    model, Person = walkable
    u, v = Person.ref("u"), Person.ref("v")
    p = model.path(u, Person.knows.repeat(1, 2), v).all_paths()
    frame = model.select(u.id, v.id, p.path_id, p.length, p.nodes["index"]).to_df()
    walks = {
        (int(group.iloc[0, 0]), int(group.iloc[0, 1]), int(group.iloc[0, 3])): len(group)
        for _, group in frame.groupby(frame.columns[2])
    }
    # One row per node of each walk: a walk of n hops has n + 1 rows.
    assert walks == {(2, 3, 1): 2, (3, 4, 1): 2, (1, 4, 1): 2, (2, 4, 2): 3}


def test_rebuilt_path_query_keeps_schema_and_names(walkable):
    model, Person = walkable

    def run():
        u, v = Person.ref("u"), Person.ref("v")
        p = model.path(u, Person.knows.repeat(1, 3), v).all_paths()
        return p, model.where(u.id == 2).select(v.id, p.length).to_df()

    first, frame = run()
    concepts = dict(model._concepts)
    again, frame_again = run()
    assert again._var_name == first._var_name == "path_var_q0"
    assert dict(model._concepts) == concepts and not model._schema_dirty
    assert sorted(map(tuple, frame.values.tolist())) == sorted(map(tuple, frame_again.values.tolist()))


def test_node_cast_reads_the_walks_nodes(walkable):
    model, Person = walkable
    u, v = Person.ref("u"), Person.ref("v")
    p = model.path(u, Person.knows.repeat(2, 2), v).all_paths()
    frame = model.where(p).select(p.path_id, Person(p.nodes).age).to_df()
    assert sorted(frame.iloc[:, 1].tolist()) == [30, 40, 50]


def test_filtered_path_pattern_is_refused(walkable):
    model, Person = walkable
    u, v = Person.ref("u"), Person.ref("v")
    p = model.path(u, Person.knows.repeat(1, 2), v).where(u.id == 1).all_paths()
    with pytest.raises(NotImplementedError, match="where"):
        model.select(p.path_id).to_df()


def test_rpq_literal_start_and_end(rpq_ready):
    model, Person = rpq_ready
    end = Person.ref("e")
    result = model.rpq([1], Person.follows >> Person.knows.plus(), end=end).paths()
    frame = model.select(end.id, result.length, result.labels).to_df()
    rows = sorted((int(r[0]), int(r[1]), list(r[2])) for r in frame.values.tolist())
    assert rows == [(3, 2, ["follows", "knows"]), (4, 3, ["follows", "knows", "knows"])]


def test_rpq_concept_start_with_filter(rpq_ready):
    model, Person = rpq_ready
    result = model.rpq(
        Person, Person.knows.plus(), start_where=Person.age >= 30,
        selector=rpq.Selector.REACHABLE,
    ).paths()
    frame = model.select(result.src, result.dst).to_df()
    pairs = sorted((str(s), str(d)) for s, d in frame.values.tolist())
    assert pairs == [("2", "3"), ("2", "4"), ("3", "4")]


def test_rpq_shortest_groups_fill_group_and_rank(rpq_ready):
    model, Person = rpq_ready
    pattern = rpq.plus(rpq.alt(Person.follows, Person.knows))
    result = model.rpq([1], pattern, selector=rpq.Selector.SHORTEST_GROUPS(2)).paths()
    frame = model.select(result.dst, result.length, result.group, result.rank).to_df()
    to_four = sorted(
        (int(length), int(group)) for dst, length, group, _ in frame.values.tolist() if str(dst) == "4"
    )
    # 1 -> 4 directly (one hop) and 1 -> 2 -> 3 -> 4 (three hops): the two shortest lengths.
    assert to_four == [(1, 1), (3, 2)]
    plain = model.rpq([1], Person.knows).paths()
    nulls = model.select(plain.group, plain.rank).to_df()
    assert nulls.isna().all().all()


def _walks(edges: list, lo: int, hi: int) -> list:
    """Every walk of lo..hi hops over `edges`, as node lists, by plain search."""
    found, frontier = [], [[n] for n in sorted({n for e in edges for n in e})]
    for hop in range(1, hi + 1):
        frontier = [w + [d] for w in frontier for s, d in edges if s == w[-1]]
        if hop >= lo:
            found.extend(frontier)
    return found


def test_node_columns_of_a_walk_are_answered_without_its_path_id(walkable):
    model, Person = walkable
    ages = dict(model.con.execute("SELECT id, age FROM person").fetchall())
    knows = model.con.execute("SELECT * FROM rel_person_knows_person").fetchall()
    u, v = Person.ref("u"), Person.ref("v")
    p = model.path(u, Person.knows.repeat(1, 3), v).all_paths()
    frame = model.select(u.id, v.id, p.nodes["index"], p.nodes(0), Person(p.nodes).age).to_df()
    expected = sorted(
        (w[0], w[-1], i, node, ages[node]) for w in _walks(knows, 1, 3) for i, node in enumerate(w)
    )
    assert sorted(tuple(int(x) for x in row) for row in frame.itertuples(index=False)) == expected
    # Only the nodes, seen as Persons, of the walks from one start.
    ages_on_walks = model.where(u.id == 2).select(Person(p.nodes).age).to_df().iloc[:, 0].tolist()
    assert sorted(ages_on_walks) == sorted(ages[n] for w in _walks(knows, 1, 3) if w[0] == 2 for n in w)


def test_the_walks_nodes_as_a_whole_are_no_column(walkable):
    model, Person = walkable
    u, v = Person.ref("u"), Person.ref("v")
    p = model.path(u, Person.knows.repeat(1, 2), v).all_paths()
    with pytest.raises(ValueError, match=r"path\.nodes stands for all the nodes of a walk and is no column"):
        model.select(v.id, p.nodes).to_df()
