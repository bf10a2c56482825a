"""Relationships between three concepts: every road that writes them keeps all three ends, and queries read them.

Firm ships a Good to a Port: the bridge holds the firm, the good (its key as text) and the port.
Expected rows are written out by hand.
"""
from __future__ import annotations

import pandas as pd
import pytest

import tolvin_duckdb
from tolvin_duckdb.query import Query
from tolvin_duckdb.types import Integer, String

# The good's key type: its key is kept as text in the bridge's middle column either way.
GOOD_KEYS = {"text keys": (String, "g1", "g2"), "integer keys": (Integer, 5, 6)}


def _build(key_type, g1, g2):
    model = tolvin_duckdb.Model()
    Firm = model.Concept("Firm", identify_by={"fid": Integer})
    Good = model.Concept("Good", identify_by={"gid": key_type})
    Port = model.Concept("Port", identify_by={"pid": Integer})
    Firm.ships = model.Relationship(f"{Firm} ships {Good} to {Port}")
    Firm.serves = model.Relationship(f"{Firm} serves {Port}")
    model.define(
        Firm.new(fid=1), Firm.new(fid=2), Good.new(gid=g1), Good.new(gid=g2), Port.new(pid=10), Port.new(pid=20)
    )
    return model, Firm, Good, Port


@pytest.fixture(params=list(GOOD_KEYS), ids=list(GOOD_KEYS))
def world(request):
    key_type, g1, g2 = GOOD_KEYS[request.param]
    return (*_build(key_type, g1, g2), g1, g2)


def _triples(model, Firm, Good, Port):
    """The triples read three ways: the direct call, the call on a variable, and the bridge itself."""
    f, g, p = Firm.ref(), Good.ref(), Port.ref()
    direct = model.where(Firm.ships(f, g, p)).select(f.fid, g.gid, p.pid).to_df()
    f, g, p = Firm.ref(), Good.ref(), Port.ref()
    dotted = model.where(f.ships(g, p)).select(f.fid, g.gid, p.pid).to_df()
    table = Firm.properties["ships"].mapped_to.table_name
    stored = model.con.execute(f'SELECT source_id, field_1, target_id FROM "{table}"').fetchall()
    return (
        sorted(map(tuple, direct.values.tolist())),
        sorted(map(tuple, dotted.values.tolist())),
        sorted(stored),
    )


def _expect(model, Firm, Good, Port, triples):
    read_direct, read_dotted, stored = _triples(model, Firm, Good, Port)
    assert read_direct == sorted(triples)
    assert read_dotted == sorted(triples)
    assert stored == sorted((f, str(g), p) for f, g, p in triples)


def test_facts_through_define_keep_all_three_ends(world):
    model, Firm, Good, Port, g1, g2 = world
    model.define(
        Firm.ships(Firm.lookup(fid=1), Good.lookup(gid=g1), Port.lookup(pid=10)),
        Firm.ships(Firm.lookup(fid=1), Good.lookup(gid=g2), Port.lookup(pid=10)),
        Firm.ships(Firm.lookup(fid=2), Good.lookup(gid=g2), Port.lookup(pid=20)),
    )
    _expect(model, Firm, Good, Port, [(1, g1, 10), (1, g2, 10), (2, g2, 20)])
    # A query naming one middle end keeps only its rows.
    f, p = Firm.ref(), Port.ref()
    rows = model.where(Firm.ships(f, Good.lookup(gid=g2), p)).select(f.fid, p.pid).to_df()
    assert sorted(map(tuple, rows.values.tolist())) == [(1, 10), (2, 20)]


def test_rule_heads_keep_all_three_ends_and_bodies_read_them(world):
    model, Firm, Good, Port, g1, g2 = world
    f, g, p = Firm.ref(), Good.ref(), Port.ref()
    model.where(f.fid == 2, g.gid == g2, p.pid == 20).define(Firm.ships(f, g, p))
    # Every port: the bare variable says so (a head variable the body never binds is refused).
    model.where(f.fid == 1, g.gid == g1, p).define(f.ships(g, p))
    # A two-ended relationship derived from the three-ended one: the middle end is projected away.
    f2, g2_ref, p2 = Firm.ref(), Good.ref(), Port.ref()
    model.where(Firm.ships(f2, g2_ref, p2), g2_ref.gid == g1).define(f2.serves(p2))
    _expect(model, Firm, Good, Port, [(1, g1, 10), (1, g1, 20), (2, g2, 20)])
    f, p = Firm.ref(), Port.ref()
    served = model.where(f.serves(p)).select(f.fid, p.pid).to_df()
    assert sorted(map(tuple, served.values.tolist())) == [(1, 10), (1, 20)]


def test_define_facts_and_the_direct_write_keep_all_three_ends(world):
    model, Firm, Good, Port, g1, g2 = world
    model.define_facts(Firm.ships(Firm.lookup(fid=1), Good.lookup(gid=g2), Port.lookup(pid=20)))
    _expect(model, Firm, Good, Port, [(1, g2, 20)])

    key_type = Integer if isinstance(g1, int) else String
    other, F, G, P = _build(key_type, g1, g2)
    Query(other, []).define(F.ships(F.lookup(fid=[1, 2]), G.lookup(gid=[g1, g2]), P.lookup(pid=[10, 20])))
    _expect(other, F, G, P, [(1, g1, 10), (2, g2, 20)])


def test_a_link_asserted_on_a_new_entity_takes_middle_and_target(world):
    model, Firm, Good, Port, g1, g2 = world
    model.define(Firm.new(fid=3).ships(Good.lookup(gid=g1), Port.lookup(pid=10)))
    _expect(model, Firm, Good, Port, [(3, g1, 10)])

    key_type = Integer if isinstance(g1, int) else String
    rules, F, G, P = _build(key_type, g1, g2)
    g, p = G.ref(), P.ref()
    rules.where(g.gid == g2, p.pid == 20).define(F.new(fid=4).ships(g, p))
    _expect(rules, F, G, P, [(4, g2, 20)])
    with pytest.raises(TypeError, match=r"Firm.new\(...\).ships\(...\) takes its middle end and its target"):
        F.new(fid=5).ships(g)


def test_ends_from_lists_and_frames_give_one_fact_per_position(world):
    model, Firm, Good, Port, g1, g2 = world
    frame = pd.DataFrame({"fid": [1, 2], "gid": [g1, g2]})
    model.define(Firm.ships(Firm.lookup(fid=frame.fid), Good.lookup(gid=frame.gid), Port.lookup(pid=10)))
    model.define(Firm.ships(Firm.lookup(fid=[2, 1]), Good.lookup(gid=[g1, g1]), Port.lookup(pid=20)))
    _expect(model, Firm, Good, Port, [(1, g1, 10), (2, g2, 10), (2, g1, 20), (1, g1, 20)])

    key_type = Integer if isinstance(g1, int) else String
    recorded, F, G, P = _build(key_type, g1, g2)
    data = recorded.data(frame)
    recorded.define_facts(F.ships(F.lookup(fid=data.fid), G.lookup(gid=data.gid), P.lookup(pid=20)))
    _expect(recorded, F, G, P, [(1, g1, 20), (2, g2, 20)])


def test_refusals_name_the_call_and_write_nothing(world):
    model, Firm, Good, Port, g1, _g2 = world
    table = Firm.properties["ships"].mapped_to.table_name

    with pytest.raises(ValueError, match=r"middle end Good.lookup\(gid=.*matches no Good row"):
        model.define(Firm.ships(Firm.lookup(fid=1), Good.lookup(gid=g1), Port.lookup(pid=10)),
                     Firm.ships(Firm.lookup(fid=1), Good.lookup(gid=99), Port.lookup(pid=10)))
    data = model.data(pd.DataFrame({"fid": [1, 2]}))
    with pytest.raises(ValueError, match=r"from a column of model.data.*model.define_facts\(ships"):
        model.define(Firm.ships(Firm.lookup(fid=data.fid), Good.lookup(gid=g1), Port.lookup(pid=10)))
    assert model.con.execute(f'SELECT count(*) FROM "{table}"').fetchall() == [(0,)]

    # Three ends given to a two-ended relationship: the third would be dropped, on every road.
    too_many = "'serves' relates 2 concepts, so it takes at most 2 ends; it was called with 3"
    f, p, q = Firm.ref(), Port.ref(), Port.ref()
    with pytest.raises(TypeError, match=too_many):
        model.where(Firm.serves(f, p, q)).select(f.fid).to_df()
    with pytest.raises(ValueError, match=too_many):
        model.where(f.fid == 1, p.pid == 10, q.pid == 20).define(Firm.serves(f, p, q))
    with pytest.raises(ValueError, match=too_many):
        model.define(Firm.serves(Firm.lookup(fid=1), Port.lookup(pid=10), Port.lookup(pid=20)))
    with pytest.raises(ValueError, match=too_many):
        Query(model, []).define(Firm.serves(Firm.lookup(fid=[1]), Port.lookup(pid=[10]), Port.lookup(pid=[20])))
    f, p = Firm.ref(), Port.ref()
    assert model.where(f.serves(p)).select(f.fid).to_df().empty

    # Two ends given to a three-ended link: a bridge row needs its middle end.
    too_few = "'ships' relates 3 concepts \\(Firm, Good, Port\\), so a fact or rule head gives all 3 ends"
    with pytest.raises(ValueError, match=too_few):
        model.define(Firm.ships(Firm.lookup(fid=1), Port.lookup(pid=10)))
    with pytest.raises(ValueError, match=too_few):
        model.where(f.fid == 1, p.pid == 10).define(Firm.ships(f, p))
    assert model.con.execute(f'SELECT count(*) FROM "{table}"').fetchall() == [(0,)]
    # A read may leave the middle end out.
    f, p = Firm.ref(), Port.ref()
    assert model.where(Firm.ships(f, p)).select(f.fid, p.pid).to_df().empty


def test_a_recursive_rule_over_three_ended_links_reaches_along_source_and_target():
    model = tolvin_duckdb.Model()
    N = model.Concept("N", identify_by={"nid": Integer})
    L = model.Concept("L", identify_by={"lab": String})
    N.hops = model.Relationship(f"{N} hops via {L} to {N}")
    N.reach = model.Relationship(f"{N} reaches {N}")
    model.define(*[N.new(nid=i) for i in range(1, 7)], L.new(lab="a"), L.new(lab="b"))
    # A chain 1 -> 2 -> 3 -> 4 and a cycle 5 <-> 6, each hop through a label.
    for source, label, target in [(1, "a", 2), (2, "b", 3), (3, "a", 4), (5, "a", 6), (6, "b", 5)]:
        model.define(N.hops(N.lookup(nid=source), L.lookup(lab=label), N.lookup(nid=target)))
    x, y, z, lab = N.ref(), N.ref(), N.ref(), L.ref()
    model.where(N.hops(x, lab, y)).define(x.reach(y))
    x, y, z, lab = N.ref(), N.ref(), N.ref(), L.ref()
    model.where(x.reach(y), N.hops(y, lab, z)).define(x.reach(z))

    def reach(narrowing):
        x, y = N.ref(), N.ref()
        frame = model.where(*narrowing(x, y), x.reach(y)).select(x.nid, y.nid).to_df()
        return sorted(map(tuple, frame.values.tolist()))

    assert reach(lambda x, y: ()) == [
        (1, 2), (1, 3), (1, 4), (2, 3), (2, 4), (3, 4), (5, 5), (5, 6), (6, 5), (6, 6)
    ]
    # Queries binding one end are answered from a narrowed evaluation.
    assert reach(lambda x, y: (x.nid == 1,)) == [(1, 2), (1, 3), (1, 4)]
    assert reach(lambda x, y: (y.nid == 5,)) == [(5, 5), (6, 5)]
