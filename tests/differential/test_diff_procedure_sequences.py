"""Seeded sequences of procedure statements, each step checked against a plain-Python mirror.

Per seed a small model is filled with random rows: people keyed by awkward text (quotes, backslashes,
underscores, non-ASCII), NULL ages and scores, a boss column, a flag, a bridge of pairs, a multi-valued
text bridge, a weighted bridge, and bins keyed by two columns. A random sequence of assigns, upserts,
empties and loops then runs, and after every step the whole stored state is read back raw and compared
with dictionaries that plain Python updated by the meaning of the step: an assign replaces the relation
with the rows its source gives, an upsert merges them in, a statement reads the relation as it was before
the statement, a property with no value gives no row, and a source that gives one entity two values of a
single-valued relation is refused with nothing written.
"""
from __future__ import annotations

import copy
import random

import pytest

import tolvin_duckdb
from tolvin_duckdb.property import ForeignKey
from tolvin_duckdb.types import Float, Integer, String

from harness import SEEDS

NAMES = ("ann", "o'neil", 'say "hi"', "x_y", "back\\slash", "zoë", "bob", "it's")
TAGS = ("red", "it's", 'q"t')
BINS = (("n", 1), ("n", 2), ("s'", 1), ("s'_x", 2))


class Mirror:
    """The expected stored state, as plain Python values."""

    def __init__(self, rng: random.Random) -> None:
        self.age = {n: rng.choice([None, rng.randint(1, 60)]) for n in NAMES}
        self.score = {n: rng.choice([None, float(rng.randint(0, 9))]) for n in NAMES}
        self.boss = {n: rng.choice([None, rng.choice(NAMES)]) for n in NAMES}
        self.mentor = {n: rng.choice([None, rng.choice(NAMES)]) for n in NAMES}
        self.active = {n: rng.random() < 0.5 for n in NAMES}
        self.knows = {(a, b) for a in NAMES for b in NAMES if rng.random() < 0.2}
        self.tag = {(n, t) for n in NAMES for t in TAGS if rng.random() < 0.3}
        self.owes = {(a, b): float(rng.randint(1, 5)) for a in NAMES for b in NAMES if rng.random() < 0.15}
        self.cap = {b: rng.choice([None, rng.randint(0, 4)]) for b in BINS}
        self.sits = {(n, rng.choice(BINS)) for n in NAMES if rng.random() < 0.6}

    def snapshot(self) -> dict:
        return {
            "person": sorted(
                (n, self.age[n], self.score[n], self.boss[n], self.active[n], self.mentor[n]) for n in NAMES
            ),
            "knows": sorted(self.knows),
            "tag": sorted(self.tag),
            "owes": sorted((a, b, v) for (a, b), v in self.owes.items()),
            "bin": sorted((z, s, self.cap[(z, s)]) for z, s in BINS),
            "sits": sorted((n, _bin_id(b)) for n, b in self.sits),
        }


def _bin_id(key: tuple) -> str:
    # The generated id of a two-column key: the parts as text, "_" inside a part escaped, joined by "_".
    return "_".join(str(part).replace("\\", "\\\\").replace("_", "\\_") for part in key)


class Store:
    """The model under test, filled with the mirror's starting rows."""

    def __init__(self, mirror: Mirror) -> None:
        m = self.model = tolvin_duckdb.Model()
        P = self.P = m.Concept("Person", identify_by={"name": String})
        B = self.B = m.Concept("Bin", identify_by={"zone": String, "slot": Integer})
        B.cap = m.Property(f"{B} has {Integer:cap}")
        # A key column from a concept to itself: the source's row holds the target's key.
        P.mentor = m.Relationship(f"{P} is mentored by {P:mentor}", mapped_to=ForeignKey("mentor_name"))
        P.age = m.Property(f"{P} has {Integer:age}")
        P.score = m.Property(f"{P} has {Float:score}")
        P.boss = m.Property(f"{P} has boss {P:boss}")
        P.active = m.Relationship(f"{P} is active")
        P.knows = m.Relationship(f"{P} knows {P:other}")
        P.tag = m.Relationship(f"{P} is tagged {String:tag}")
        P.owes = m.Relationship(f"{P} owes {P:other} with {Float:amount}")
        P.sits = m.Relationship(f"{P} sits in {B}")
        con = m.con
        for n in NAMES:
            con.execute(
                "INSERT INTO person (name, age, score, boss_id, active, mentor_name) VALUES (?, ?, ?, ?, ?, ?)",
                [n, mirror.age[n], mirror.score[n], mirror.boss[n], mirror.active[n], mirror.mentor[n]],
            )
        for z, s in BINS:
            con.execute("INSERT INTO bin (zone, slot, cap) VALUES (?, ?, ?)", [z, s, mirror.cap[(z, s)]])
        for a, b in mirror.knows:
            con.execute("INSERT INTO rel_person_knows_person VALUES (?, ?)", [a, b])
        for n, t in mirror.tag:
            con.execute("INSERT INTO rel_person_tag VALUES (?, ?)", [n, t])
        for (a, b), v in mirror.owes.items():
            con.execute("INSERT INTO rel_person_owes_person VALUES (?, ?, ?)", [a, b, v])
        for n, b in mirror.sits:
            con.execute("INSERT INTO rel_person_sits_bin VALUES (?, ?)", [n, _bin_id(b)])

    def outputs(self) -> tuple:
        P, B = self.P, self.B
        return (P.age, P.score, P.boss, P.active, P.knows, P.tag, P.owes, P.sits, P.mentor, B.cap)

    def snapshot(self) -> dict:
        def rows(sql: str) -> list:
            return sorted(self.model.con.execute(sql).fetchall())

        return {
            "person": rows("SELECT name, age, score, boss_id, active, mentor_name FROM person"),
            "knows": rows("SELECT * FROM rel_person_knows_person"),
            "tag": rows("SELECT * FROM rel_person_tag"),
            "owes": rows("SELECT * FROM rel_person_owes_person"),
            "bin": rows("SELECT zone, slot, cap FROM bin"),
            "sits": rows("SELECT * FROM rel_person_sits_bin"),
        }


# --- the steps: each runs one statement (or loop) on the store and applies its meaning to the mirror ------
#
# A step returns a short description for failure messages. `run(body, refused=...)` runs the body in a
# procedure over every output; a step whose statement must be refused leaves the mirror as it was.


def _single_valued(pairs: list) -> dict | None:
    """Key to value, or None when some key is given two different values."""
    values: dict = {}
    for key, value in pairs:
        if key in values and values[key] != value:
            return None
        values[key] = value
    return values


def step_assign_age_shift(s: Store, mm: Mirror, rng: random.Random, run) -> str:
    k, t = rng.randint(-3, 3), rng.randint(0, 60)
    p = s.P.ref()
    mm.age = {n: (a + k if a is not None and a > t else None) for n, a in mm.age.items()}
    run(lambda proc: proc.assign(p.age(p.age + k), p.age > t))
    return f"assign age(age + {k}) where age > {t}"


def step_upsert_double_active(s: Store, mm: Mirror, rng: random.Random, run) -> str:
    p = s.P.ref()
    mm.age = {n: (a * 2 if a is not None and mm.active[n] else a) for n, a in mm.age.items()}
    run(lambda proc: proc.with_arity(1).upsert(p.age(p.age * 2), p.active == True))  # noqa: E712
    return "upsert age(age * 2) where active"


def step_upsert_score_from_boss(s: Store, mm: Mirror, rng: random.Random, run) -> str:
    # Reads the relation it writes, on another row: every read sees the scores of before the statement.
    p, b = s.P.ref(), s.P.ref()
    old = dict(mm.score)
    mm.score = {
        n: (old[mm.boss[n]] if mm.boss[n] is not None and old[mm.boss[n]] is not None else v)
        for n, v in old.items()
    }
    run(lambda proc: proc.with_arity(1).upsert(p.score(b.score), p.boss == b))
    return "upsert score(boss.score)"


def step_assign_score_from_age(s: Store, mm: Mirror, rng: random.Random, run) -> str:
    t = rng.randint(0, 60)
    p = s.P.ref()
    mm.score = {n: (a * 0.5 if a is not None and a <= t else None) for n, a in mm.age.items()}
    run(lambda proc: proc.assign(p.score(p.age * 0.5), p.age <= t))
    return f"assign score(age * 0.5) where age <= {t}"


def step_assign_boss_from_knows(s: Store, mm: Mirror, rng: random.Random, run) -> str:
    # Often refused: a person who knows two people would get two bosses.
    t = rng.randint(0, 60)
    p, q = s.P.ref(), s.P.ref()
    pairs = [(a, b) for a, b in sorted(mm.knows) if mm.age[b] is not None and mm.age[b] >= t]
    new = _single_valued(pairs)
    if new is not None:
        mm.boss = {n: new.get(n) for n in NAMES}
    run(lambda proc: proc.assign(p.boss(q), p.knows(q), q.age >= t), refused=new is None)
    return f"assign boss(q) where knows(q), q.age >= {t}"


def step_mentor(s: Store, mm: Mirror, rng: random.Random, run) -> str:
    p, q = s.P.ref(), s.P.ref()
    if rng.random() < 0.5:
        # Upsert: the mentor of each person becomes their boss's mentor, read as of before the statement.
        old = dict(mm.mentor)
        mm.mentor = {n: (old[mm.boss[n]] if mm.boss[n] and old[mm.boss[n]] else v) for n, v in old.items()}
        b = s.P.ref()
        run(lambda proc: proc.with_arity(1).upsert(p.mentor(q), p.boss == b, b.mentor(q)))
        return "upsert mentor(boss's mentor)"
    mm.mentor = dict(mm.boss)
    run(lambda proc: proc.assign(p.mentor(q), p.boss == q))
    return "assign mentor(boss)"


def step_assign_active(s: Store, mm: Mirror, rng: random.Random, run) -> str:
    t = rng.randint(0, 60)
    p = s.P.ref()
    mm.active = {n: a is not None and a >= t for n, a in mm.age.items()}
    run(lambda proc: proc.assign(p.active(True), p.age >= t))
    return f"assign active where age >= {t}"


def step_upsert_knows_boss(s: Store, mm: Mirror, rng: random.Random, run) -> str:
    p, b = s.P.ref(), s.P.ref()
    mm.knows |= {(n, mm.boss[n]) for n in NAMES if mm.boss[n] is not None}
    run(lambda proc: proc.with_arity(0).upsert(p.knows(b), p.boss == b))
    return "upsert knows(boss)"


def step_assign_knows_two_steps(s: Store, mm: Mirror, rng: random.Random, run) -> str:
    p, q, r = s.P.ref(), s.P.ref(), s.P.ref()
    mm.knows = {(a, d) for a, b in mm.knows for c, d in mm.knows if b == c}
    run(lambda proc: proc.assign(p.knows(r), p.knows(q), q.knows(r)))
    return "assign knows(knows . knows)"


def step_tags(s: Store, mm: Mirror, rng: random.Random, run) -> str:
    tag = rng.choice(TAGS)
    p = s.P.ref()
    if rng.random() < 0.5:
        mm.tag = {(n, tag) for n in NAMES if mm.active[n]}
        run(lambda proc: proc.assign(p.tag(tag), p.active == True))  # noqa: E712
        return f"assign tag {tag!r} where active"
    mm.tag |= {(n, tag) for n in NAMES if mm.score[n] is not None}
    run(lambda proc: proc.with_arity(0).upsert(p.tag(tag), p.score >= 0.0))
    return f"upsert tag {tag!r} where score"


def step_copy_tags_along_knows(s: Store, mm: Mirror, rng: random.Random, run) -> str:
    # Multi-valued: a person takes every tag of everyone they know.
    p, q, tag = s.P.ref(), s.P.ref(), String.ref()
    mm.tag |= {(a, t) for a, b in mm.knows for n, t in mm.tag if n == b}
    run(lambda proc: proc.with_arity(0).upsert(p.tag(tag), p.knows(q), q.tag(tag)))
    return "upsert tag(known.tag)"


def step_owes(s: Store, mm: Mirror, rng: random.Random, run) -> str:
    p, q = s.P.ref(), s.P.ref()
    if rng.random() < 0.5:
        # Upsert: the pairs the source gives take its amount, the others keep theirs.
        for a, b in mm.knows:
            if mm.age[a] is not None:
                mm.owes[(a, b)] = float(mm.age[a])
        run(lambda proc: proc.with_arity(2).upsert(p.owes(q, p.age * 1.0), p.knows(q)))
        return "upsert owes(q, age) where knows"
    # Assign reading the relation it writes: every pair turns round, its amount one higher.
    amount = Float.ref()
    mm.owes = {(b, a): v + 1 for (a, b), v in mm.owes.items()}
    run(lambda proc: proc.assign(q.owes(p, amount + 1), p.owes(q, amount)))
    return "assign owes reversed, amount + 1"


def step_empty(s: Store, mm: Mirror, rng: random.Random, run) -> str:
    which = rng.choice(["age", "boss", "active", "knows", "tag", "owes", "cap", "sits"])
    relation = getattr(s.B if which == "cap" else s.P, which).prop_obj
    if which == "active":
        mm.active = {n: False for n in NAMES}
    elif which in ("age", "boss"):
        setattr(mm, which, {n: None for n in NAMES})
    elif which == "cap":
        mm.cap = {b: None for b in BINS}
    else:
        setattr(mm, which, {} if which == "owes" else set())
    run(lambda proc: proc.empty(relation))
    return f"empty {which}"


def step_bins(s: Store, mm: Mirror, rng: random.Random, run) -> str:
    # Two-column keys: the bin's cap becomes the number of people sitting in it.
    b, p = s.B.ref(), s.P.ref()
    counts: dict = {}
    for _n, key in mm.sits:
        counts[key] = counts.get(key, 0) + 1
    mm.cap = {key: counts.get(key) for key in BINS}
    run(lambda proc: proc.assign(b.cap(tolvin_duckdb.count(p).per(b)), p.sits(b)))
    return "assign cap(count of sitters)"


def step_move_sitters(s: Store, mm: Mirror, rng: random.Random, run) -> str:
    zone, slot = rng.choice(BINS)
    p, b = s.P.ref(), s.B.ref()
    mm.sits = {(n, (zone, slot)) for n in NAMES if mm.active[n]}
    run(lambda proc: proc.assign(p.sits(b), p.active == True, b.zone == zone, b.slot == slot))  # noqa: E712
    return f"assign sits in {(zone, slot)!r} where active"


def step_loop_closure(s: Store, mm: Mirror, rng: random.Random, run) -> str:
    # A fixed point: grow knows by one step per iteration until nothing new appears.
    p, q, r = s.P.ref(), s.P.ref(), s.P.ref()
    closure = set(mm.knows)
    while True:
        grown = closure | {(a, d) for a, b in closure for c, d in closure if b == c}
        if grown == closure:
            break
        closure = grown
    mm.knows = closure

    def body(proc) -> None:
        with proc.loop():
            proc.with_arity(0).upsert(p.knows(r), p.knows(q), q.knows(r))
            proc.break_if(p.knows(q), q.knows(r), ~p.knows(r), empty=True)

    run(body)
    return "loop: close knows"


def step_loop_raise_ages(s: Store, mm: Mirror, rng: random.Random, run) -> str:
    t = rng.randint(5, 40)
    p = s.P.ref()
    mm.age = {n: (t if a is not None and a < t else a) for n, a in mm.age.items()}

    def body(proc) -> None:
        with proc.loop():
            proc.with_arity(1).upsert(p.age(p.age + 1), p.age < t)
            proc.break_if(p.age < t, empty=True)

    run(body)
    return f"loop: raise ages below {t}"


STEPS = (
    step_assign_age_shift,
    step_upsert_double_active,
    step_upsert_score_from_boss,
    step_assign_score_from_age,
    step_assign_boss_from_knows,
    step_assign_active,
    step_mentor,
    step_upsert_knows_boss,
    step_assign_knows_two_steps,
    step_tags,
    step_copy_tags_along_knows,
    step_owes,
    step_empty,
    step_bins,
    step_move_sitters,
    step_loop_closure,
    step_loop_raise_ages,
)


def _runner(store: Store):
    def run(body, refused: bool = False) -> None:
        if not refused:
            with store.model.procedure(*store.outputs()) as proc:
                body(proc)
            return
        with pytest.raises(Exception, match="more than one value"):
            with store.model.procedure(*store.outputs()) as proc:
                body(proc)

    return run


@pytest.mark.parametrize("seed", SEEDS[:4])
def test_random_statement_sequences_match_the_mirror_after_every_step(seed):
    # Every kind of step once per seed, in a seeded order, so each seed reaches each statement shape
    # from a different state.
    rng = random.Random(f"procedure-sequence-{seed}")
    mirror = Mirror(rng)
    store = Store(mirror)
    assert store.snapshot() == mirror.snapshot()
    run = _runner(store)
    done = []
    for step in rng.sample(STEPS, len(STEPS)):
        done.append(step(store, mirror, rng, run))
        assert store.snapshot() == mirror.snapshot(), done


@pytest.mark.parametrize("seed", SEEDS[:2])
@pytest.mark.parametrize("end", ["COMMIT", "ROLLBACK"])
def test_statements_in_the_callers_transaction_follow_its_end(seed, end):
    rng = random.Random(f"procedure-transaction-{seed}")
    mirror = Mirror(rng)
    store = Store(mirror)
    before = copy.deepcopy(mirror.snapshot())
    run = _runner(store)
    store.model.con.execute("BEGIN TRANSACTION")
    done = []
    for step in rng.sample(STEPS, 6):
        trial = copy.deepcopy(mirror)
        outcome = {}

        def probe(body, refused=False, _outcome=outcome):
            _outcome["refused"] = refused
            if not refused:
                run(body)

        done.append(step(store, trial, random.Random(rng.random()), probe))
        if outcome.get("refused"):
            continue  # a refused statement is checked elsewhere; here the transaction stays usable
        mirror = trial
    store.model.con.execute(end)
    assert store.snapshot() == (mirror.snapshot() if end == "COMMIT" else before), done


@pytest.mark.parametrize("seed", SEEDS[:2])
def test_a_refused_statement_in_the_callers_transaction_leaves_nothing_after_rollback(seed):
    rng = random.Random(f"procedure-abort-{seed}")
    mirror = Mirror(rng)
    # Everyone knows two people of defined age: the boss assign gives each of them two bosses.
    mirror.knows = {(a, b) for a in NAMES for b in NAMES[:2]}
    for n in NAMES[:2]:
        mirror.age[n] = 30 + NAMES.index(n)
    store = Store(mirror)
    before = store.snapshot()
    p, q = store.P.ref(), store.P.ref()
    con = store.model.con
    con.execute("BEGIN TRANSACTION")
    with store.model.procedure(*store.outputs()) as proc:
        proc.assign(p.age(p.age + 1))
        proc.empty(store.P.tag.prop_obj)
        with pytest.raises(Exception, match="more than one value"):
            proc.assign(p.boss(q), p.knows(q))
    con.execute("ROLLBACK")
    assert store.snapshot() == before
