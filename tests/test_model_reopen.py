"""A database file can be opened again in the same process after its first model is gone.

The engine keeps a connection of its own to each database it is loaded into; without the model's
pinned host connection DuckDB would wait forever for that database to shut down before reopening
the file. The scenario runs in a child process with a time limit so that a regression fails
instead of hanging the suite.
"""
from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import tolvin_duckdb

EXTENSION = pathlib.Path(tolvin_duckdb.__file__).resolve().parent / "marlo.duckdb_extension"

SCRIPT = textwrap.dedent(
    """
    import gc, sys
    import duckdb
    import tolvin_duckdb
    path = sys.argv[1]
    first = tolvin_duckdb.Model(db_path=path)
    first.con.execute("CREATE TABLE t(a INTEGER)")
    first.con.execute("INSERT INTO t VALUES (1), (2)")
    first.con.close()
    del first
    gc.collect()
    second = tolvin_duckdb.Model(db_path=path)
    print("model", second.con.execute("SELECT count(*) FROM t").fetchone()[0])
    own = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
    print("own", own.execute("SELECT count(*) FROM t").fetchone()[0])
    """
)


@pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")
def test_file_database_reopens_after_its_model_is_gone(tmp_path):
    env = dict(os.environ)
    env["PYTHONPATH"] = str(pathlib.Path(tolvin_duckdb.__file__).resolve().parent.parent)
    done = subprocess.run(
        [sys.executable, "-c", SCRIPT, str(tmp_path / "reopen.db")],
        capture_output=True, text=True, timeout=120, env=env,
    )
    assert done.returncode == 0, done.stderr
    lines = [line for line in done.stdout.splitlines() if not line.startswith("LOADED MARLO FROM: ")]
    assert lines == ["model 2", "own 2"]


LINKS_SCRIPT = textwrap.dedent(
    """
    import sys
    import tolvin_duckdb
    from tolvin_duckdb import Integer, String

    def declare(model, with_book):
        person = model.Concept("Person", identify_by={"id": String})
        student = model.Concept("Student", extends=[person])
        tag = model.Concept("Tag", identify_by={"id": Integer})
        person.tag = model.Relationship(f"{person} tagged {tag:tag}")
        book = model.Concept("Book", extends=[person], identify_by={"isbn": String}) if with_book else None
        return person, student, tag, book

    def links(model, concept, key, tag):
        frame = model.where(concept.tag(tag)).select(key, tag.id).to_df()
        rows = [tuple(None if v != v else v for v in r) for r in frame.itertuples(index=False, name=None)]
        return sorted(rows, key=repr)

    def reopened(path, first_with_book):
        first = tolvin_duckdb.Model(db_path=path)
        person, student, tag, book = declare(first, first_with_book)
        first.define(person.new(id="p1"), student.new(id="s1"), tag.new(id=1), tag.new(id=2))
        first.define(person.tag(person.lookup(id="p1"), tag.lookup(id=1)))
        first.define(student.tag(student.lookup(id="s1"), tag.lookup(id=2)))
        first.con.close()
        del first

        second = tolvin_duckdb.Model(db_path=path)
        person, student, tag, book = declare(second, True)
        second.define(book.new(isbn="b1"))
        second.define(book.tag(book.lookup(isbn="b1"), tag.lookup(id=2)))
        print(links(second, person, person.id, tag), links(second, student, student.id, tag),
              links(second, book, book.isbn, tag))
        second.con.close()

    reopened(sys.argv[1] + "/global.db", True)
    reopened(sys.argv[1] + "/bare.db", False)
    """
)


@pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")
def test_links_read_back_after_reopening_whichever_key_form_the_file_holds(tmp_path):
    # The first model stores the links with hierarchy-global keys (it has a subtype with its own identity)
    # or bare ones (it has none yet); the second declares that subtype after the relationship either way.
    env = dict(os.environ)
    env["PYTHONPATH"] = str(pathlib.Path(tolvin_duckdb.__file__).resolve().parent.parent)
    done = subprocess.run(
        [sys.executable, "-c", LINKS_SCRIPT, str(tmp_path)],
        capture_output=True, text=True, timeout=120, env=env,
    )
    assert done.returncode == 0, done.stderr
    lines = [line for line in done.stdout.splitlines() if not line.startswith("LOADED MARLO FROM: ")]
    # A student and a book are persons; a book (keyed on its own) has no person key.
    assert lines == ["[('p1', 1), ('s1', 2), (None, 2)] [('s1', 2)] [('b1', 2)]"] * 2


def _reopened_links(path, subtype_first):
    from tolvin_duckdb import Integer

    model = tolvin_duckdb.Model(db_path=str(path))
    item = model.Concept("Item", identify_by={"id": Integer})
    if subtype_first:
        special = model.Concept("Special", extends=[item])
    item.nxt = model.Relationship(f"{item} precedes {item:nxt}")
    if not subtype_first:
        special = model.Concept("Special", extends=[item])
    return model, item, special


@pytest.mark.parametrize("written_subtype_first", [False, True])
@pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")
def test_links_of_a_subtype_read_back_when_the_file_is_declared_in_the_other_order(tmp_path, written_subtype_first):
    import gc

    path = tmp_path / "links.db"
    model, item, special = _reopened_links(path, written_subtype_first)
    model.define(item.new(id=2), special.new(id=1))
    model.define(special.nxt(special.lookup(id=1), item.lookup(id=2)))
    model.con.close()
    del model
    gc.collect()

    model, item, special = _reopened_links(path, not written_subtype_first)
    target = item.ref()
    frame = model.where(special.nxt(target)).select(special.id, target.id).to_df()
    assert list(frame.itertuples(index=False, name=None)) == [(1, 2)]
    model.con.close()


def _declare_tagged_items(model):
    from tolvin_duckdb import Integer, String

    item = model.Concept("Item", identify_by={"id": Integer})
    item.tags = model.Relationship(f"{item} is tagged {String:tag}")
    item.near = model.Relationship(f"{item} is next to {item:neighbour}")
    return item


def _tags_and_links(model, item) -> tuple:
    tags = model.select(item.id, item.tags).to_df()
    other = item.ref()
    links = model.where(item.near(other)).select(item.id, other.id).to_df()
    return [tuple(frame.itertuples(index=False, name=None)) for frame in (tags, links)]


@pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")
def test_a_relationship_named_apart_from_its_placeholder_reopens_read_only(tmp_path):
    import gc

    path = str(tmp_path / "tags.db")
    model = tolvin_duckdb.Model(db_path=path)
    item = _declare_tagged_items(model)
    model.define(item.new(id=1), item.new(id=2))
    model.define(item.tags(item.lookup(id=1), "red"), item.near(item.lookup(id=1), item.lookup(id=2)))
    # Only the assigned names are tables: nothing is made under the readings' own names.
    tables = model.con.execute("SELECT table_name FROM duckdb_tables() ORDER BY table_name").fetchall()
    assert tables == [("item",), ("rel_item_near_item",), ("rel_item_tags",)]
    model.con.close()
    del model
    gc.collect()

    model = tolvin_duckdb.Model(db_path=path, config={"access_mode": "READ_ONLY"})
    item = _declare_tagged_items(model)
    assert _tags_and_links(model, item) == [((1, "red"),), ((1, 2),)]
    model.con.close()


@pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")
def test_a_file_holding_tables_under_the_readings_names_still_reads(tmp_path):
    """Files written before the bridges waited for their names hold empty tables under the readings' names
    beside the real ones: they are left as they are, and the real ones are read, also read-only."""
    import gc

    import duckdb

    path = str(tmp_path / "older.db")
    model = tolvin_duckdb.Model(db_path=path)
    item = _declare_tagged_items(model)
    model.define(item.new(id=1), item.new(id=2))
    model.define(item.tags(item.lookup(id=1), "red"), item.near(item.lookup(id=2), item.lookup(id=1)))
    model.con.close()
    del model
    gc.collect()
    older = duckdb.connect(path)
    older.execute("CREATE TABLE rel_item_tag (source_id BIGINT, tag VARCHAR, PRIMARY KEY (source_id, tag))")
    older.execute("CREATE TABLE rel_item_neighbour_item (source_id BIGINT, target_id BIGINT, "
                  "PRIMARY KEY (source_id, target_id))")
    older.close()

    def check(model) -> None:
        item = _declare_tagged_items(model)
        assert _tags_and_links(model, item) == [((1, "red"),), ((2, 1),)]
        tables = model.con.execute("SELECT table_name FROM duckdb_tables() ORDER BY table_name").fetchall()
        assert tables == [("item",), ("rel_item_near_item",), ("rel_item_neighbour_item",), ("rel_item_tag",),
                          ("rel_item_tags",)]

    _check_writable_then_read_only(path, check)


def _check_writable_then_read_only(path: str, check) -> None:
    """Runs `check` on a model of the file opened writable, then on one opened read-only."""
    import gc

    for config in ({}, {"access_mode": "READ_ONLY"}):
        model = tolvin_duckdb.Model(db_path=path, config=config)
        check(model)
        model.con.close()
        del model
        gc.collect()


def test_a_relationship_never_assigned_has_its_table_before_the_next_statement():
    from tolvin_duckdb import Integer, String

    model = tolvin_duckdb.Model()
    item = model.Concept("Item", identify_by={"id": Integer})
    model.Relationship(f"{item} is tagged {String:tag}")
    # A cursor's statements bypass the proxy: the table is made when the cursor is asked for.
    cursor = model.con.cursor()
    assert cursor.execute("SELECT count(*) FROM rel_item_tag").fetchone() == (0,)
    model.define(item.new(id=1))
    model.define(item.tag(item.lookup(id=1), "blue"))
    assert model.con.execute("SELECT * FROM rel_item_tag").fetchall() == [(1, "blue")]


def test_bridge_keys_register_for_the_table_made_and_none_is_refused():
    """The keys of a bridge held for its assigned name are never sent for the table not made; a
    relationship never assigned sends them once its table exists."""
    from tolvin_duckdb import Integer

    model = tolvin_duckdb.Model()
    a = model.Concept("A", identify_by={"id": Integer})
    b = model.Concept("B", identify_by={"id": Integer})
    a.likes = model.Relationship(f"{a} likes to see {b}")
    model.Relationship(f"{a} hates {b}")
    model.con.execute("SELECT 1").fetchall()
    keys = model.con.execute(
        "SELECT scope, name, detail FROM marlo_catalog_entries() WHERE kind = 'foreign_key' ORDER BY ALL"
    ).fetchall()
    assert keys == [
        ("rel_a_hates_b", "source_id", "a.id"), ("rel_a_hates_b", "target_id", "b.id"),
        ("rel_a_likes_b", "source_id", "a.id"), ("rel_a_likes_b", "target_id", "b.id"),
    ]
    assert "_fk_registration_failures" not in vars(model)


def _declare_lines(model):
    from tolvin_duckdb import Integer, String

    cell = model.Concept("Cell", identify_by={"id": Integer})
    line = model.Concept("Line", identify_by={"lid": Integer})
    line.a = model.Property(f"{line} from {cell}")
    line.b = model.Property(f"{line} to {cell}")
    line.label = model.Property(f"{line} has {String:lbl}")
    line.drawn = model.Relationship(f"{line} is visible")
    line.via = model.Relationship(f"{line} passes {cell}")
    return cell, line


def _write_lines(model, cell, line) -> None:
    model.define(cell.new(id=1), cell.new(id=2))
    model.define(
        line.new(lid=10, a=cell.lookup(id=1), b=cell.lookup(id=2), label="x"),
        line.new(lid=11, a=cell.lookup(id=2), b=cell.lookup(id=2), label="y"),
    )
    model.where(line.lid == 11).define(line.drawn(line))
    model.define(line.via(line.lookup(lid=10), cell.lookup(id=2)))


def _lines(model, cell, line) -> list:
    a, b, v = cell.ref(), cell.ref(), cell.ref()
    frames = (
        model.where(line.a(a), line.b(b)).select(line.lid, a.id, b.id, line.label).to_df(),
        model.where(line.drawn()).select(line.lid).to_df(),
        model.where(line.via(v)).select(line.lid, v.id).to_df(),
    )
    return [sorted(frame.itertuples(index=False, name=None)) for frame in frames]


# Written through the assigned names: lines 10 (1 -> 2, "x") and 11 (2 -> 2, "y", visible), 10 passes 2.
_LINES = [[(10, 1, 2, "x"), (11, 2, 2, "y")], [(11,)], [(10, 2)]]
_LINE_COLUMNS = [
    ("cell", "id"),
    ("line", "a_id"), ("line", "b_id"), ("line", "drawn"), ("line", "label"), ("line", "lid"),
    ("rel_line_via_cell", "source_id"), ("rel_line_via_cell", "target_id"),
]


def _columns(model) -> list:
    return model.con.execute(
        "SELECT table_name, column_name FROM duckdb_columns() WHERE NOT internal "
        # the engine's records of the rows its rules derived and of the rows stored beside them
        "AND NOT starts_with(table_name, '__marlo_') ORDER BY ALL"
    ).fetchall()


@pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")
def test_members_named_apart_from_their_readings_store_under_the_assigned_names_only(tmp_path):
    """A reference property ("from" assigned as a), a value property ({String:lbl} as label) and a flag
    ("is visible" as drawn) add no column under the reading's name; the file reopens read-only."""
    import gc

    path = str(tmp_path / "lines.db")
    model = tolvin_duckdb.Model(db_path=path)
    cell, line = _declare_lines(model)
    _write_lines(model, cell, line)
    assert _columns(model) == _LINE_COLUMNS
    assert _lines(model, cell, line) == _LINES
    model.con.close()
    del model
    gc.collect()

    model = tolvin_duckdb.Model(db_path=path, config={"access_mode": "READ_ONLY"})
    cell, line = _declare_lines(model)
    assert _lines(model, cell, line) == _LINES
    assert _columns(model) == _LINE_COLUMNS
    model.con.close()


@pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")
def test_a_file_holding_columns_under_the_readings_names_still_reads(tmp_path):
    """Files written before the columns waited for their names hold columns under the readings' names:
    they are left in place and never read, even where they hold something."""
    import gc

    import duckdb

    path = str(tmp_path / "older_lines.db")
    model = tolvin_duckdb.Model(db_path=path)
    cell, line = _declare_lines(model)
    _write_lines(model, cell, line)
    model.con.close()
    del model
    gc.collect()
    older = duckdb.connect(path)
    older.execute("ALTER TABLE line ADD COLUMN from_id BIGINT")
    older.execute("ALTER TABLE line ADD COLUMN to_id BIGINT")
    older.execute("ALTER TABLE line ADD COLUMN lbl VARCHAR")
    older.execute("ALTER TABLE line ADD COLUMN is_visible BOOLEAN DEFAULT false")
    older.execute("UPDATE line SET from_id = 2, to_id = 1, lbl = 'stale', is_visible = (lid = 10)")
    older.close()

    strays = [("line", "from_id"), ("line", "is_visible"), ("line", "lbl"), ("line", "to_id")]

    def check(model) -> None:
        cell, line = _declare_lines(model)
        assert _lines(model, cell, line) == _LINES
        assert _columns(model) == sorted(_LINE_COLUMNS + strays)

    _check_writable_then_read_only(path, check)


def test_a_property_never_assigned_has_its_column_before_the_next_statement():
    from tolvin_duckdb import Integer, String

    model = tolvin_duckdb.Model()
    item = model.Concept("Item", identify_by={"id": Integer})
    model.Property(f"{item} has {String:lbl}")
    model.Relationship(f"{item} is visible")
    # A cursor's statements bypass the proxy: the columns are made when the cursor is asked for.
    cursor = model.con.cursor()
    assert cursor.execute("SELECT lbl, is_visible FROM item").fetchall() == []
    model.define(item.new(id=1, lbl="blue"))
    assert model.con.execute("SELECT id, lbl, is_visible FROM item").fetchall() == [(1, "blue", False)]
