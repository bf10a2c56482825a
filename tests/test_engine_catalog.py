"""The engine's catalog functions, driven through SQL on a real DuckDB connection."""
from __future__ import annotations

import json
import pathlib

import duckdb
import pytest

import tolvin_duckdb

EXTENSION = pathlib.Path(tolvin_duckdb.__file__).resolve().parent / "marlo.duckdb_extension"

pytestmark = pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")


def _open() -> duckdb.DuckDBPyConnection:
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + str(EXTENSION).replace("'", "''") + "';")
    return con


@pytest.fixture
def con() -> duckdb.DuckDBPyConnection:
    connection = _open()
    yield connection
    connection.close()


def entries(con, kind: str) -> list[tuple]:
    return con.execute(
        "SELECT scope, name, detail FROM marlo_catalog_entries() WHERE kind = ? ORDER BY ALL", [kind]
    ).fetchall()


def test_registration_and_upsert_replace_earlier_rows(con):
    con.execute("SELECT marlo_register_concept(?, ?, ?, ?);", ["Person", "person", "id", ""]).fetchall()
    con.execute("SELECT marlo_register_concept(?, ?, ?, ?);", ["Employee", "employee", "id", "Person"]).fetchall()
    con.execute("SELECT marlo_register_property(?, ?, ?);", ["Person", "name", "name"]).fetchall()
    con.execute(
        "SELECT marlo_register_relationship(?, ?, ?, ?);",
        ["Person", "knows", "Person", "JT:rel_person_knows_person:source_id:target_id"],
    ).fetchall()
    con.execute("SELECT marlo_register_relationship_property(?, ?);", ["knows", "symmetric"]).fetchall()
    # the same keys again: the later registration wins, nothing fails
    con.execute("SELECT marlo_register_concept(?, ?, ?, ?);", ["Person", "people", "pid", ""]).fetchall()
    con.execute("SELECT marlo_register_property(?, ?, ?);", ["Person", "name", "full_name"]).fetchall()
    con.execute(
        "SELECT marlo_register_relationship(?, ?, ?, ?);", ["Person", "knows", "Person", "FK:friend_id"]
    ).fetchall()

    assert entries(con, "concept") == [
        ("Employee", "employee", "keys=id;parents=Person"),
        ("Person", "people", "keys=pid;parents="),
    ]
    assert entries(con, "property") == [("Person", "name", "full_name")]
    assert entries(con, "relationship") == [("Person", "knows", "Person;FK:friend_id")]
    assert entries(con, "relationship_property") == [("knows", "symmetric", None)]


def test_clear_empties_the_catalog_and_keeps_foreign_keys(con):
    con.execute("CREATE TABLE person(id INTEGER PRIMARY KEY); CREATE TABLE pet(id INTEGER, owner_id INTEGER)")
    con.execute("INSERT INTO person VALUES (1); INSERT INTO pet VALUES (10, 1), (11, NULL)")
    con.execute("SELECT marlo_register_concept('Person', 'person', 'id', '')").fetchall()
    con.execute("SELECT marlo_register_view('V', 'SELECT 1 AS x')").fetchall()
    con.execute("SELECT marlo_register_constraint('c1', 'SELECT 1')").fetchall()
    con.execute("SELECT marlo_register_fk(?, ?, ?, ?);", ["pet", "owner_id", "person", "id"]).fetchall()

    con.execute("SELECT marlo_clear_catalog();")
    # the clear takes effect when its statement runs, fetched or not
    con.execute("SELECT 42").fetchall()

    rows = con.execute("SELECT kind, scope, name, detail FROM marlo_catalog_entries()").fetchall()
    assert rows == [("foreign_key", "pet", "owner_id", "person.id")]
    assert con.execute("SELECT marlo_get_constraints()").fetchone()[0] == "{}"


def test_constraints_json_keeps_order_and_escapes(con):
    assert json.loads(con.execute("SELECT marlo_get_constraints()").fetchone()[0]) == {}
    constraints = [
        ("b_first", 'SELECT 1 FROM (SELECT "x" FROM t) sub WHERE sub.violation'),
        ("a_second", "SELECT k FROM \"t\" WHERE k IS NOT NULL GROUP BY k HAVING COUNT(*) > 1;\n-- 'quoted' \\ tab\t"),
    ]
    for name, sql in constraints:
        con.execute("SELECT marlo_register_constraint(?, ?)", [name, sql]).fetchall()
    text = con.execute("SELECT marlo_get_constraints()").fetchone()[0]
    assert list(json.loads(text).items()) == constraints


@pytest.mark.parametrize(
    "child_rows, parent_ddl, error",
    [
        ("(1, 1), (2, 3), (3, 5)", "id INTEGER PRIMARY KEY", "pet.owner_id does not reference person.id: 2 child"),
        ("(1, 1)", "id INTEGER", "person.id has no single-column PRIMARY KEY or UNIQUE constraint"),
        ("(1, 1)", "id INTEGER, k INTEGER DEFAULT 0, PRIMARY KEY (id, k)", "has no single-column PRIMARY KEY"),
    ],
)
def test_foreign_key_refusals_store_nothing(con, child_rows, parent_ddl, error):
    con.execute(f"CREATE TABLE person({parent_ddl}); INSERT INTO person (id) VALUES (1)")
    con.execute(f"CREATE TABLE pet(id INTEGER, owner_id INTEGER); INSERT INTO pet VALUES {child_rows}")
    with pytest.raises(duckdb.Error, match=error):
        con.execute("SELECT marlo_register_fk(?, ?, ?, ?);", ["pet", "owner_id", "person", "id"]).fetchall()
    assert entries(con, "foreign_key") == []


@pytest.mark.parametrize(
    "ddl, arguments, error",
    [
        # No parent table: the parent has no key, as with a parent column that has none.
        ("CREATE TABLE pet(id INTEGER, owner_id INTEGER)", ["pet", "owner_id", "nobody", "id"],
         "nobody.id has no single-column PRIMARY KEY or UNIQUE constraint"),
        # A keyed parent and a child column that does not exist: the orphan check's own error.
        ("CREATE TABLE person(id INTEGER PRIMARY KEY); CREATE TABLE pet(id INTEGER)",
         ["pet", "owner_id", "person", "id"],
         "owner_id"),
    ],
)
def test_foreign_key_checks_on_missing_tables_and_columns(con, ddl, arguments, error):
    con.execute(ddl)
    with pytest.raises(duckdb.Error, match=error):
        con.execute("SELECT marlo_register_fk(?, ?, ?, ?);", arguments).fetchall()
    assert entries(con, "foreign_key") == []


@pytest.mark.parametrize(
    "middle, error",
    [
        (None, None),
        (("pet", "vet_id", "vet", "id"), "pet.vet_id does not reference vet.id: 1 child"),
        (("pet", "vet_id", "nobody", "id"), "nobody.id has no single-column PRIMARY KEY or UNIQUE constraint"),
        (("pet", "nothing", "person", "id"), "nothing"),
        # The parent named in another case, keyed by UNIQUE: found by the one read of every parent's keys.
        (("pet", "vet_id", "VET", "Code"), "pet.vet_id does not reference VET.Code: 1 child"),
        (("pet", "owner_id", "Vet", "CODE"), None),
        # A key over two columns keys neither of them.
        (("pet", "owner_id", "pair", "a"), "pair.a has no single-column PRIMARY KEY or UNIQUE constraint"),
    ],
)
def test_foreign_keys_of_one_call_are_stored_in_order_up_to_the_refused_one(con, middle, error):
    con.execute("CREATE TABLE person(id INTEGER PRIMARY KEY); INSERT INTO person VALUES (1)")
    con.execute("CREATE TABLE vet(id INTEGER PRIMARY KEY, code INTEGER UNIQUE); INSERT INTO vet VALUES (1, 1)")
    con.execute("CREATE TABLE pair(a INTEGER, b INTEGER, PRIMARY KEY (a, b)); INSERT INTO pair VALUES (1, 1)")
    con.execute("CREATE TABLE pet(id INTEGER, owner_id INTEGER, vet_id INTEGER, sitter_id INTEGER)")
    con.execute("INSERT INTO pet VALUES (1, 1, 2, 1)")
    rows = [
        ("pet", "owner_id", "person", "id"),
        middle or ("pet", "id", "person", "id"),
        ("pet", "sitter_id", "person", "id"),
    ]
    sql = "SELECT marlo_register_fk(a, b, c, d) FROM (VALUES (?, ?, ?, ?), (?, ?, ?, ?), (?, ?, ?, ?)) AS t(a, b, c, d)"
    params = [value for row in rows for value in row]
    if error is None:
        assert con.execute(sql, params).fetchall() == [(True,)] * 3
        # Keyed by (child table, child column): a second key on one column replaces the first.
        stored = sorted({(row[0], row[1]): (row[0], row[1], row[2] + "." + row[3]) for row in rows}.values())
    else:
        with pytest.raises(duckdb.Error, match=error):
            con.execute(sql, params).fetchall()
        stored = [("pet", "owner_id", "person.id")]
    assert entries(con, "foreign_key") == stored


def test_foreign_keys_beyond_one_checking_statement_keep_their_own_answers(con):
    # More keys than one checking statement takes: the orphan of key 55 is reported as its own.
    con.execute("CREATE TABLE person(id INTEGER PRIMARY KEY); INSERT INTO person VALUES (1)")
    con.execute("CREATE TABLE pet(" + ", ".join(f"c{i} INTEGER" for i in range(60)) + ")")
    con.execute("INSERT INTO pet VALUES (" + ", ".join("7" if i == 55 else "1" for i in range(60)) + ")")
    sql = "SELECT marlo_register_fk(a, b, c, d) FROM (VALUES " + ", ".join(["(?, ?, ?, ?)"] * 60) + ") AS t(a, b, c, d)"
    params = [value for i in range(60) for value in ("pet", f"c{i}", "person", "id")]
    refusal = r"pet\.c55 does not reference person\.id: 1 child value\(s\) have no parent row \(e\.g\. 7\)"
    with pytest.raises(duckdb.Error, match=refusal):
        con.execute(sql, params).fetchall()
    assert sorted(entries(con, "foreign_key")) == sorted(("pet", f"c{i}", "person.id") for i in range(55))


def test_orphan_refusal_is_retryable_once_data_is_fixed(con):
    con.execute("CREATE TABLE person(id INTEGER UNIQUE); CREATE TABLE pet(id INTEGER, owner_id INTEGER)")
    con.execute("INSERT INTO pet VALUES (1, 7), (2, NULL)")
    with pytest.raises(duckdb.Error, match="does not reference"):
        con.execute("SELECT marlo_register_fk('pet', 'owner_id', 'person', 'id')").fetchall()
    con.execute("INSERT INTO person VALUES (7)")
    con.execute("SELECT marlo_register_fk('pet', 'owner_id', 'person', 'id')").fetchall()
    assert entries(con, "foreign_key") == [("pet", "owner_id", "person.id")]


def test_batched_values_registration_registers_every_row(con):
    n = 1000
    params: list[str] = []
    for i in range(n):
        params += [f"C{i}", f"c{i}", "id", "C0" if i else ""]
    values = ", ".join(["(?, ?, ?, ?)"] * n)
    rows = con.execute(
        "SELECT marlo_register_concept(a0, a1, a2, a3) FROM (VALUES " + values + ") AS t(a0, a1, a2, a3)", params
    ).fetchall()
    assert len(rows) == n and all(r == (True,) for r in rows)
    assert con.execute("SELECT count(*) FROM marlo_catalog_entries() WHERE kind = 'concept'").fetchone()[0] == n


@pytest.mark.parametrize(
    "mapping, fragment",
    [
        ("XX:col", 'unknown form'),
        ("JT:bridge:src", "invalid mapping string"),
        ("JT:bri!dge:src:dst", "invalid mapping string"),
        ("JT:bridge:src:dst@--", "invalid mapping string"),
        ("JV:bridge:src:val#w", "invalid mapping string"),
        ("", "invalid mapping string"),
    ],
)
def test_malformed_mapping_string_is_refused_and_earlier_entry_kept(con, mapping, fragment):
    con.execute("SELECT marlo_register_relationship('A', 'r', 'B', 'FK:b_id')").fetchall()
    with pytest.raises(duckdb.Error, match=fragment):
        con.execute("SELECT marlo_register_relationship(?, ?, ?, ?)", ["A", "r", "B", mapping]).fetchall()
    assert entries(con, "relationship") == [("A", "r", "B;FK:b_id")]


@pytest.mark.parametrize(
    "mapping",
    [
        "FK:customer_id",
        "FKT:customer_id",
        "JT:rel_person_knows_person:source_id:target_id",
        "JT:shipments:src:dst!day,slot#weight@-q",
        "JT:rel_item_link_item:source_id:target_id@qq",
        "JV:rel_person_email:source_id:email",
        "JV:rel_person_email:source_id:email!kind",
    ],
)
def test_every_mapping_form_the_package_sends_is_accepted(con, mapping):
    con.execute("SELECT marlo_register_relationship(?, ?, ?, ?)", ["A", "r", "B", mapping]).fetchall()
    assert entries(con, "relationship") == [("A", "r", "B;" + mapping)]


def test_null_names_are_refused_with_the_argument_named(con):
    with pytest.raises(duckdb.Error, match=r"marlo_register_property: the property name \(argument 2\)"):
        con.execute("SELECT marlo_register_property('A', NULL, 'c')").fetchall()


def test_catalog_is_shared_by_connections_of_one_database_and_flags_are_per_connection(con):
    other = con.cursor()
    con.execute("SELECT marlo_register_concept('Shared', 'shared', 'id', '')").fetchall()
    assert [r[0] for r in entries(other, "concept")] == ["Shared"]
    # nothing compiled yet on either connection
    for c in (con, other):
        assert c.execute(
            "SELECT marlo_last_compile_was_contradiction(), marlo_asserted_key_compile_count()"
        ).fetchone() == (False, 0)


def test_separate_databases_have_separate_catalogs(con):
    second = _open()
    con.execute("SELECT marlo_register_concept('OnlyHere', 'only_here', 'id', '')").fetchall()
    assert entries(second, "concept") == []
    second.close()


def test_settings_are_accepted_per_connection(con):
    con.execute("SET enable_marlo_join = false;")
    con.execute("SET marlo_onnxruntime_override_path = '/opt/it''s/libonnxruntime.so.1';")
    con.execute("SET marlo_no_asserted_key_elimination=true")
    assert con.execute(
        "SELECT current_setting('enable_marlo_join'), current_setting('marlo_onnxruntime_override_path'),"
        " current_setting('marlo_no_asserted_key_elimination')"
    ).fetchone() == (False, "/opt/it's/libonnxruntime.so.1", True)
    other = con.cursor()
    assert other.execute("SELECT current_setting('enable_marlo_join')").fetchone() == (True,)


def test_query_road_refuses_clearly_instead_of_answering(con):
    # a record that is not a query: refused through the replacement scan with the engine's reason
    with pytest.raises(duckdb.BinderException, match="Error in replacement scan: marlo: "):
        con.execute('SELECT * FROM "marlo_query_[0,q,,[1,p,Person]]"').fetchall()
    with pytest.raises(duckdb.Error, match="AST parse error at offset"):
        con.execute("SELECT marlo_compile_ast('[0,q')").fetchall()
    # names without the prefix are left to DuckDB
    with pytest.raises(duckdb.CatalogException):
        con.execute('SELECT * FROM "marlo_range_1"').fetchall()


def test_metadata_footer_names_platform_version_and_abi():
    data = EXTENSION.read_bytes()[-512:]
    fields = [data[i * 32:(i + 1) * 32].rstrip(b"\0").decode() for i in range(8)][::-1]
    platform = duckdb.sql("PRAGMA platform").fetchone()[0]
    assert fields[:5] == ["4", platform, "v1.5.6", fields[3], "C_STRUCT"]
    assert fields[3].startswith("v") and fields[5:] == ["", "", ""]
    assert data[256:] == b"\0" * 256
