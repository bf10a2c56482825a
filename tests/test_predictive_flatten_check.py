"""Which roots and settings flattening refuses, and with which reasons."""

from __future__ import annotations

import contextlib
import io

import pytest

from tolvin_duckdb import Model
from tolvin_duckdb.property import ForeignKey
from tolvin_duckdb.types import Date, DateTime, Float, Integer, String
from tolvin_duckdb.reasoners.predictive import predictive_flatten as pf


def _new_model() -> Model:
    with contextlib.redirect_stdout(io.StringIO()):
        return Model()


@pytest.fixture
def clean():
    """A root with one child that has exactly one date column."""
    m = _new_model()
    root = m.Concept("Acct", identify_by={"aid": Integer})
    m.Property(f"{root} has {Date:asof}")
    m.Property(f"{root} has {String:label}")
    ev = m.Concept("Ev", identify_by={"eid": Integer})
    m.Property(f"{ev} has {DateTime:at}")
    m.Property(f"{ev} has {Float:amt}")
    m.Property(f"{ev} of {root:acct}")
    return m, root, ev


def test_clean_root_has_no_reasons(clean):
    m, root, _ev = clean
    assert pf.check_flatten_supported(m, root) == []
    assert pf.check_flatten_supported(m, root, cutoff_col="asof", windows=["30 days"]) == []
    assert pf.check_flatten_supported(m, root, max_depth=2) == []


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"max_depth": 0}, "only supports max_depth=1"),
        ({"max_depth": 3}, "only supports max_depth=1"),
        ({"max_depth": 2, "cutoff_col": "nope"}, "max_depth=2 together with cutoff_col"),
    ],
)
def test_caller_mistakes_raise_not_implemented(clean, kwargs, message):
    m, root, _ev = clean
    with pytest.raises(NotImplementedError, match=message):
        pf.check_flatten_supported(m, root, **kwargs)
    with pytest.raises(NotImplementedError):
        pf.build_flatten_sql(m, root, **kwargs)


def test_schema_reasons_root_side():
    m = _new_model()
    ship = m.Concept("Shipment", identify_by={"region": String, "number": Integer})
    prod = m.Concept("Prod", identify_by={"pid": Integer})
    m.Relationship(f"{ship} carries {prod:goods}")
    assert pf.check_flatten_supported(m, ship) == [
        "Shipment has a composite primary key (['region', 'number']) -- flattening only supports a single-column PK.",
        "Shipment itself has a many-to-many (JoinTable) relationship -- flattening only supports 1:N/N:1 schemas.",
    ]
    assert pf.check_flatten_supported(m, prod) == [
        "Prod is the target of a many-to-many (JoinTable) relationship declared on another concept -- "
        "flattening only supports 1:N/N:1 schemas."
    ]


def test_self_reference_and_child_many_to_many():
    m = _new_model()
    emp = m.Concept("Emp", identify_by={"eid": Integer})
    m.Property(f"{emp} reports to {emp:manager}")  # column on Emp: a parent edge only
    m.Relationship(f"{emp} mentors {emp:mentees}", mapped_to=ForeignKey("mentor_id"))  # a child edge only
    team = m.Concept("Team", identify_by={"tid": Integer})
    tag = m.Concept("Tag", identify_by={"gid": Integer})
    member = m.Concept("Member", identify_by={"mid": Integer})
    m.Property(f"{member} of {team:team}")
    m.Relationship(f"{member} tagged {tag:tags}")
    assert pf.check_flatten_supported(m, emp) == [
        "Emp.manager is a self-referential FK (parent side).",
        "Emp.mentees is a self-referential FK (child side).",
    ]
    assert pf.check_flatten_supported(m, team) == [
        "Member (a child of Team via team) has a many-to-many (JoinTable) relationship -- "
        "flattening only supports 1:N/N:1 schemas."
    ]


def test_depth_two_reasons():
    m = _new_model()
    root = m.Concept("Root", identify_by={"rid": Integer})
    comp = m.Concept("Comp", identify_by={"a": Integer, "b": Integer})
    lone_comp = m.Concept("LoneComp", identify_by={"a": Integer, "b": Integer})
    kid = m.Concept("Kid", identify_by={"kid": Integer})
    m.Property(f"{comp} of {root:root}")
    m.Property(f"{lone_comp} of {root:root}")
    m.Property(f"{kid} of {root:root}")
    under_comp = m.Concept("UnderComp", identify_by={"uid": Integer})
    m.Property(f"{under_comp} of {comp:comp}")
    m.Relationship(f"{kid} precedes {kid:next}", mapped_to=ForeignKey("prev_kid"))
    m.Property(f"{root} picked {kid:favourite}")
    grand = m.Concept("Grand", identify_by={"gid": Integer})
    other = m.Concept("Other", identify_by={"oid": Integer})
    m.Property(f"{grand} of {kid:kid}")
    m.Relationship(f"{grand} likes {other:likes}")
    assert pf.check_flatten_supported(m, root, max_depth=2) == [
        "Comp (a child of Root via root) has a composite primary key -- depth-2 rollup requires a "
        "single-column PK on the child.",
        "Kid.favourite (a grandchild edge of Root via root_3) points back to Root itself -- a depth-2 "
        "rollup cycle back to root is not supported.",
        "Grand (a grandchild of Root via root_3.kid) has a many-to-many (JoinTable) relationship -- "
        "flattening only supports 1:N/N:1 schemas.",
        "Kid.next is a self-referential FK (grandchild side, via Root.root_3).",
    ]
    assert pf.check_flatten_supported(m, root) == []


def test_cutoff_and_child_time_reasons():
    m = _new_model()
    root = m.Concept("Acct", identify_by={"aid": Integer})
    m.Property(f"{root} has {String:label}")
    two = m.Concept("Two", identify_by={"tid": Integer})
    m.Property(f"{two} has {Date:opened}")
    m.Property(f"{two} has {DateTime:closed}")
    m.Property(f"{two} of {root:acct}")
    none = m.Concept("NoDate", identify_by={"nid": Integer})
    m.Property(f"{none} of {root:acct}")
    assert pf.check_flatten_supported(m, root, cutoff_col="label") == [
        "cutoff_col='label' is not a Date/DateTime property on Acct.",
        "Two (a child via acct) has 2 Date/DateTime columns ['opened', 'closed'] -- ambiguous for "
        "cutoff-aware rollup; pass child_time_cols={'Two': '<name>'} to disambiguate.",
        "NoDate (a child via acct_2) has no Date/DateTime column for cutoff-aware rollup -- pass "
        "child_time_cols={...} to name one, or omit cutoff_col.",
    ]
    assert pf._child_time_column_reason(two, "acct", {"Two": "closed"}) is None
    assert pf._child_time_column_reason(two, "acct", {"Two": "tid"}) == (
        "child_time_cols override 'tid' for Two is not a Date/DateTime property on that concept."
    )
    assert pf._resolve_child_time_column(two, None) == "opened"
    assert pf._resolve_child_time_column(two, {"Two": "closed"}) == "closed"
    assert pf._resolve_child_time_column(none, {}) is None


@pytest.mark.parametrize(
    "window, reason",
    [
        ("30 days", None),
        ("0 days", "must be a positive duration"),
        ("-7 days", "must be a positive duration"),
        ("thirty days", "could not be parsed as a duration"),
        ("1 day'); DROP TABLE acct; --", "could not be parsed as a duration"),
    ],
)
def test_window_durations(clean, window, reason):
    m, _root, _ev = clean
    got = pf._window_duration_reason(m, window)
    if reason is None:
        assert got is None
    else:
        assert got.startswith(f"windows entry {window!r} ") and reason in got
    assert m.con.execute("SELECT COUNT(*) FROM acct").fetchone() == (0,)


def test_windows_without_cutoff_and_flatten_error(clean):
    m, root, _ev = clean
    reasons = pf.check_flatten_supported(m, root, windows=["0 days", "7 days"])
    assert reasons == [
        "windows requires cutoff_col to also be set -- a lookback window is measured from the cutoff, "
        "and has no effect without one.",
        "windows entry '0 days' must be a positive duration (e.g. '30 days') -- zero or negative durations "
        "are not supported.",
    ]
    assert pf.check_flatten_supported(m, root, windows=[]) == []
    with pytest.raises(pf.FlattenError) as info:
        pf.build_flatten_sql(m, root, windows=["0 days", "7 days"])
    assert str(info.value) == "; ".join(reasons)
    with pytest.raises(pf.FlattenError):
        pf.create_flatten_view(m, root, "never", windows=["7 days"])
    assert m.con.execute(
        "SELECT COUNT(*) FROM duckdb_views() WHERE view_name = 'never'"
    ).fetchone() == (0,)
