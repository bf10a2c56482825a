"""Random rule programs on small worlds, evaluated by the package and by a plain-Python bottom-up evaluator.

A program is a few derived employee-to-employee relationships `r0`, `r1`, ..., each with a count of its
targets per employee (an aggregate in a rule head) and a concept of its sources made with `new(...)`, and
each defined by one to three rules whose bodies join `knows`, the `boss` reference and lower relationships,
filter on `age`, negate a lower relationship, read a lower count or a lower made concept, or recurse through
the relationship itself. The evaluator below computes the same relations by a naive fixpoint per
relationship, in the order they were declared (each one only reads the ones before it, so that order is a
stratification). After the first comparison the program's rules and its data change (rules added, `knows`
rows inserted and deleted, ages and bosses updated through the model's connection) and every answer is
compared again.
"""
from __future__ import annotations

import dataclasses
import gc
import random

import pytest

import pandas as pd

from tolvin_duckdb import not_
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Integer
from harness import normalize, package_rows
from world import Data, World

# --- worlds -------------------------------------------------------------------------------------------------


def small_world(rng: random.Random) -> Data:
    """5 to 30 employees, `knows` with cycles and self-loops, bosses with NULLs, ages with NULLs."""
    n = rng.randint(5, 30)
    emps = [
        (e, "e", None if rng.random() < 0.2 else rng.randint(18, 70), None, None, None,
         None if rng.random() < 0.3 else rng.randint(1, n))
        for e in range(1, n + 1)
    ]
    knows = sorted({(rng.randint(1, n), rng.randint(1, n)) for _ in range(rng.randint(n // 2, n * 2))})
    return Data([], emps, [], knows, [])


# --- programs -----------------------------------------------------------------------------------------------

# An atom is (relation, swapped): relation "knows", "boss" or "r<i>"; swapped reads the pair backwards.


@dataclasses.dataclass
class Rule:
    head: int
    # "copy": P(x, y); "join": P(x, z), Q(z, y); "rec": r_head(x, z), P(z, y)
    shape: str
    atoms: list
    age_over: int | None = None  # x.age > c
    count_over: tuple | None = None  # (j, k): x's count of r_j targets is at least k
    made_below: int | None = None  # j: x was made an entity from r_j
    negated: tuple | None = None  # not_(N(x, y))


@dataclasses.dataclass
class Program:
    rules: list
    n_rels: int

    def describe(self) -> str:
        return "\n".join(repr(rule) for rule in self.rules)


def _atom(rng: random.Random, below: int) -> tuple:
    names = ["knows", "boss"] + [f"r{j}" for j in range(below)]
    return (rng.choice(names), rng.random() < 0.25)


def random_rule(rng: random.Random, head: int, first: bool) -> Rule:
    shapes = ["copy", "join"] if first else ["copy", "join", "rec", "rec"]
    shape = rng.choice(shapes)
    n_atoms = {"copy": 1, "join": 2, "rec": 1}[shape]
    rule = Rule(head, shape, [_atom(rng, head) for _ in range(n_atoms)])
    if rng.random() < 0.3:
        rule.age_over = rng.randint(20, 60)
    if rng.random() < 0.4:
        rule.negated = _atom(rng, head)
    if head > 0 and rng.random() < 0.25:
        rule.count_over = (rng.randrange(head), rng.randint(1, 3))
    if head > 0 and rng.random() < 0.2:
        rule.made_below = rng.randrange(head)
    return rule


def random_program(rng: random.Random) -> Program:
    n = rng.randint(2, 4)
    rules = []
    for i in range(n):
        rules.append(random_rule(rng, i, True))
        for _ in range(rng.randint(0, 2)):
            rules.append(random_rule(rng, i, False))
    return Program(rules, n)


# --- the plain-Python evaluator ---------------------------------------------------------------------------


def _pairs(name: str, data: Data, derived: dict) -> set:
    if name == "knows":
        return set(data.knows)
    if name == "boss":
        return {(e[0], e[6]) for e in data.emps if e[6] is not None}
    return derived[int(name[1:])]


def _atom_pairs(atom: tuple, data: Data, derived: dict) -> set:
    pairs = _pairs(atom[0], data, derived)
    return {(b, a) for a, b in pairs} if atom[1] else pairs


def _counts(pairs: set) -> dict:
    counts: dict = {}
    for x, _ in pairs:
        counts[x] = counts.get(x, 0) + 1
    return counts


def _fire(rule: Rule, data: Data, derived: dict) -> set:
    ages = {e[0]: e[2] for e in data.emps}
    if rule.shape == "copy":
        out = set(_atom_pairs(rule.atoms[0], data, derived))
    else:
        left = derived[rule.head] if rule.shape == "rec" else _atom_pairs(rule.atoms[0], data, derived)
        right = _atom_pairs(rule.atoms[-1], data, derived)
        out = {(x, y) for x, z in left for z2, y in right if z == z2}
    if rule.age_over is not None:
        out = {(x, y) for x, y in out if ages[x] is not None and ages[x] > rule.age_over}
    if rule.negated is not None:
        out -= _atom_pairs(rule.negated, data, derived)
    if rule.count_over is not None:
        counts = _counts(derived[rule.count_over[0]])
        out = {(x, y) for x, y in out if counts.get(x, 0) >= rule.count_over[1]}
    if rule.made_below is not None:
        made = {x for x, _ in derived[rule.made_below]}
        out = {(x, y) for x, y in out if x in made}
    return out


def evaluate(program: Program, data: Data, extra: list = (), facts: dict | None = None) -> dict:
    """Every derived relation, the counts and the derived entities, by a naive fixpoint per relation over the
    rules and the pairs stored in it (`facts`, relation number to pairs)."""
    rules = list(program.rules) + list(extra)
    derived: dict = {}
    for i in range(program.n_rels):
        derived[i] = set((facts or {}).get(i, ()))
        while True:
            new = set().union(*(_fire(rule, data, derived) for rule in rules if rule.head == i))
            if new <= derived[i]:
                break
            derived[i] |= new
    answers = {f"r{i}": sorted(derived[i]) for i in range(program.n_rels)}
    for i in range(program.n_rels):
        answers[f"count{i}"] = sorted(_counts(derived[i]).items())
        answers[f"made{i}"] = sorted({(x,) for x, _ in derived[i]})
    return answers


# --- the package ----------------------------------------------------------------------------------------------


def _package_atom(w: World, atom: tuple, a, b):
    a, b = (b, a) if atom[1] else (a, b)
    if atom[0] == "knows":
        return a.knows(b)
    if atom[0] == "boss":
        return a.boss == b
    return getattr(a, atom[0])(b)


def state_rule(w: World, rule: Rule) -> None:
    m, E = w.model, w.Emp
    x, y, z = E.ref(), E.ref(), E.ref()
    if rule.shape == "copy":
        body = [_package_atom(w, rule.atoms[0], x, y)]
    elif rule.shape == "join":
        body = [_package_atom(w, rule.atoms[0], x, z), _package_atom(w, rule.atoms[1], z, y)]
    else:
        body = [getattr(x, f"r{rule.head}")(z), _package_atom(w, rule.atoms[0], z, y)]
    if rule.age_over is not None:
        body.append(x.age > rule.age_over)
    if rule.negated is not None:
        body.append(not_(_package_atom(w, rule.negated, x, y)))
    if rule.count_over is not None:
        body.append(getattr(x, f"count{rule.count_over[0]}") >= rule.count_over[1])
    if rule.made_below is not None:
        made = w.made[rule.made_below].ref()
        body.append(made.id == x.id)
    m.where(*body).define(getattr(x, f"r{rule.head}")(y))


def state_program(w: World, program: Program) -> None:
    """Declares every relationship with its count and its derived concept, then states the rules in order."""
    m, E = w.model, w.Emp
    w.made = []
    for i in range(program.n_rels):
        rel = f"r{i}"
        setattr(E, rel, m.Relationship(f"{E} is linked{i} to {E}"))
        setattr(E, f"count{i}", m.Property(f"{E} has {Integer:count{i}}"))
        x, y = E.ref(), E.ref()
        m.where(getattr(x, rel)(y)).define(getattr(x, f"count{i}")(agg.count(y)))
        w.made.append(m.Concept(f"Made{i}", identify_by={"id": Integer}))
        m.where(getattr(x, rel)(y)).define(w.made[i].new(id=x.id))
        for rule in program.rules:
            if rule.head == i:
                state_rule(w, rule)


def package_answers(w: World, program: Program) -> dict:
    m, E = w.model, w.Emp
    answers = {}
    for i in range(program.n_rels):
        a, b = E.ref(), E.ref()
        answers[f"r{i}"] = normalize(package_rows(m.where(getattr(a, f"r{i}")(b)).select(a.id, b.id)))
    for i in range(program.n_rels):
        count = getattr(E, f"count{i}")
        answers[f"count{i}"] = normalize(package_rows(m.where(count >= 0).select(E.id, count)))
        Made = w.made[i]
        answers[f"made{i}"] = normalize(package_rows(m.where(Made).select(Made.id)))
    return answers


def _differences(got: dict, expected: dict) -> dict:
    return {k: (got[k], normalize(expected[k])) for k in expected if got[k] != normalize(expected[k])}


def _change_knows(w: World, data: Data, rng: random.Random) -> Data:
    """Inserts a few `knows` rows and deletes a few, through the model's connection; returns the new data."""
    n = len(data.emps)
    knows = set(data.knows)
    gone = set(rng.sample(sorted(knows), min(len(knows), rng.randint(0, 3))))
    added = {(rng.randint(1, n), rng.randint(1, n)) for _ in range(rng.randint(1, 3))} - knows
    con = w.model.con
    for src, dst in sorted(gone):
        con.execute("DELETE FROM rel_emp_knows_emp WHERE source_id = ? AND target_id = ?", [src, dst])
    for src, dst in sorted(added):
        con.execute("INSERT INTO rel_emp_knows_emp (source_id, target_id) VALUES (?, ?)", [src, dst])
    return dataclasses.replace(data, knows=sorted((knows - gone) | added))


def _change_employees(w: World, data: Data, rng: random.Random) -> Data:
    """Gives a few employees another age and another boss (or none), through the model's connection."""
    n = len(data.emps)
    emps = list(data.emps)
    for index in rng.sample(range(n), min(n, 3)):
        age = None if rng.random() < 0.3 else rng.randint(18, 70)
        boss = None if rng.random() < 0.3 else rng.randint(1, n)
        w.model.con.execute("UPDATE emp SET age = ?, boss_id = ? WHERE id = ?", [age, boss, emps[index][0]])
        emps[index] = emps[index][:2] + (age,) + emps[index][3:6] + (boss,)
    return dataclasses.replace(data, emps=emps)


def run_program(seed: int) -> list:
    """The differences, step by step, between the package and the evaluator for the program of `seed`."""
    rng = random.Random(seed)
    data = small_world(rng)
    program = random_program(rng)
    w = World(data)
    state_program(w, program)
    problems = []
    steps = ["first", "rule added", "knows changed", "employees changed", "rule added"]
    extra: list = []
    for step in steps:
        if step == "rule added":
            extra.append(random_rule(rng, rng.randrange(program.n_rels), False))
            state_rule(w, extra[-1])
        elif step == "knows changed":
            data = _change_knows(w, data, rng)
        elif step == "employees changed":
            data = _change_employees(w, data, rng)
        diff = _differences(package_answers(w, program), evaluate(program, data, extra))
        if diff:
            problems.append((step, diff))
            break
    if problems:
        return [f"seed {seed}\n{program.describe()}\nextra={extra}\n{data.describe()}", problems]
    return []


# Each seed is a second or two (about twenty rules, five rounds of questions): a handful runs here; many
# hundreds were run by hand while hunting.
SEEDS = tuple(range(4))


@pytest.mark.parametrize("seed", SEEDS)
def test_random_rule_programs(seed):
    problems = run_program(seed)
    assert not problems, problems


# --- pairs the user stores in the relations the rules write ----------------------------------------------------
#
# Stored rows are facts: the evaluator starts each relation's fixpoint from them. A step stores pairs in one
# relation through a frame load, a literal `define`, `define_facts` or an SQL INSERT, deletes rows through SQL (a
# stored pair is gone for good, a derived one comes back while the rules derive it), or moves a row to another
# target through an SQL UPDATE (the new pair is stored; the old one stays only where the rules derive it). Pairs
# recorded with `define_facts` are stored pairs too: steps delete and move them in particular, and take some of
# them back through `model.datalog_rules`. The file is closed and opened again with the same declarations and
# rules (the facts are not recorded again), and the facts must still tell apart from derived rows.


def _bridge(w: World, i: int) -> str:
    return w.Emp.properties[f"r{i}"].mapped_to.table_name


def _new_pairs(rng: random.Random, n: int, held: set) -> list:
    return sorted({(rng.randint(1, n), rng.randint(1, n)) for _ in range(rng.randint(1, 3))} - held)


def _store(w: World, rng: random.Random, i: int, held: set, road: str) -> set:
    """Stores a few pairs new to relation `i` by `road`; returns them."""
    pairs = _new_pairs(rng, len(w.data.emps), held)
    if not pairs:
        return set()
    E, m = w.Emp, w.model
    rel = getattr(E, f"r{i}")
    if road == "load":
        frame = m.data(pd.DataFrame(pairs, columns=["src", "dst"]))
        m.define(rel(E.lookup(id=frame.src), E.lookup(id=frame.dst)))
    elif road == "define":
        m.define(*[rel(E.lookup(id=a), E.lookup(id=b)) for a, b in pairs])
    elif road == "facts":
        m.define_facts(*[rel(E.lookup(id=a), E.lookup(id=b)) for a, b in pairs])
    else:
        # One statement: the rules are evaluated before each statement, and could derive a later pair in between.
        values = ", ".join("(?, ?)" for _ in pairs)
        flat = [v for pair in pairs for v in pair]
        m.con.execute(f"INSERT INTO {_bridge(w, i)} (source_id, target_id) VALUES {values}", flat)
    return set(pairs)


def _delete(w: World, rng: random.Random, i: int, held: set) -> set:
    gone = set(rng.sample(sorted(held), min(len(held), rng.randint(1, 3))))
    for a, b in sorted(gone):
        w.model.con.execute(f"DELETE FROM {_bridge(w, i)} WHERE source_id = ? AND target_id = ?", [a, b])
    return gone


def _move(w: World, rng: random.Random, i: int, held: set, among: set | None = None) -> tuple | None:
    """Moves one row of relation `i` (one of `among`, by default any it holds) to a target it has no row to."""
    among = held if among is None else among
    if not among:
        return None
    old = rng.choice(sorted(among))
    free = [b for b in range(1, len(w.data.emps) + 1) if (old[0], b) not in held]
    if not free:
        return None
    new = (old[0], rng.choice(free))
    w.model.con.execute(
        f"UPDATE {_bridge(w, i)} SET target_id = ? WHERE source_id = ? AND target_id = ?", [new[1], *old]
    )
    return old, new


def _note_recorded(w: World, pairs: set, recorded: dict) -> None:
    """Notes the rules `define_facts` just recorded for `pairs` (the last len(pairs) rules of the model)."""
    rules = list(w.model.datalog_rules)[-len(pairs):] if pairs else []
    for pair, rule in zip(sorted(pairs), rules):
        recorded.setdefault(pair, []).append(rule)


def _take_back(w: World, rng: random.Random, recorded: dict) -> set:
    """Takes a few recorded facts back through the model's list of rules; returns the pairs no fact in force
    states any more (a pair deleted through SQL and recorded again has two)."""
    gone = set()
    for pair in rng.sample(sorted(recorded), min(len(recorded), rng.randint(1, 2))):
        rules = recorded[pair]
        w.model.datalog_rules.remove(rules.pop(rng.randrange(len(rules))))
        if not rules:
            del recorded[pair]
            gone.add(pair)
    return gone


def run_program_with_facts(seed: int, path: str) -> list:
    """The differences, step by step, between the package and the evaluator for the program of `seed`, with
    pairs stored by the user in the relations its rules write."""
    rng = random.Random(seed)
    data = small_world(rng)
    program = random_program(rng)
    w = World(data, db_path=path)
    state_program(w, program)
    facts: dict = {i: set() for i in range(program.n_rels)}
    extra: list = []
    # Per relation, the pairs recorded with define_facts in this opening of the file, and the rule of each.
    recorded: dict = {i: {} for i in range(program.n_rels)}
    steps = ["first", "load", "facts", "define", "insert", "knows changed", "delete", "rule added", "facts",
             "update", "delete facts", "take back", "reopen", "facts", "update facts", "insert", "delete",
             "employees changed", "facts", "take back", "reopen", "delete facts", "rule added"]
    problems = []
    expected = evaluate(program, data, extra, facts)
    for step in steps:
        i = rng.randrange(program.n_rels)
        held = set(expected[f"r{i}"])
        if step in ("load", "define", "insert", "facts"):
            stored = _store(w, rng, i, held, step)
            facts[i] |= stored
            if step == "facts":
                _note_recorded(w, stored, recorded[i])
        elif step == "delete":
            facts[i] -= _delete(w, rng, i, held)
        elif step == "delete facts":
            # Pairs recorded with define_facts, in this opening of the file or an earlier one.
            facts[i] -= _delete(w, rng, i, facts[i] & held) if facts[i] & held else set()
        elif step in ("update", "update facts"):
            moved = _move(w, rng, i, held, None if step == "update" else facts[i] & held)
            if moved:
                facts[i] = (facts[i] - {moved[0]}) | {moved[1]}
        elif step == "take back":
            # A pair deleted or moved through SQL is gone already: taking its fact back changes nothing.
            facts[i] -= _take_back(w, rng, recorded[i]) if recorded[i] else set()
        elif step == "rule added":
            extra.append(random_rule(rng, rng.randrange(program.n_rels), False))
            state_rule(w, extra[-1])
        elif step == "knows changed":
            data = _change_knows(w, data, rng)
        elif step == "employees changed":
            data = _change_employees(w, data, rng)
        elif step == "reopen":
            w.model.con.close()
            del w
            gc.collect()
            w = World(data, load=False, db_path=path)
            state_program(w, program)
            for rule in extra:
                state_rule(w, rule)
            recorded = {i: {} for i in range(program.n_rels)}
        expected = evaluate(program, data, extra, facts)
        diff = _differences(package_answers(w, program), expected)
        if diff:
            problems.append((step, i, diff))
            break
    w.model.con.close()
    if problems:
        return [f"seed {seed}\n{program.describe()}\nextra={extra}\nfacts={facts}\n{data.describe()}", problems]
    return []


@pytest.mark.parametrize("seed", SEEDS)
def test_random_rule_programs_keep_the_pairs_users_store(seed, tmp_path):
    problems = run_program_with_facts(seed, str(tmp_path / "rules.db"))
    assert not problems, problems
