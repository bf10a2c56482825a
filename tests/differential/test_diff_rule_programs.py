"""Random rule programs on small worlds, evaluated by the package and by a plain-Python bottom-up evaluator.

A program is a few derived employee-to-employee relationships `r0`, `r1`, ..., each defined by one to three
rules whose bodies join `knows`, the `boss` reference and lower relationships, filter on `age`, negate a
lower relationship, or recurse through the relationship itself; on top of them sit a count per employee
(an aggregate in a rule head) and a derived concept made with `new(...)`. The evaluator below computes the
same relations by a naive fixpoint per relationship, in the order they were declared (each relationship
only reads the ones before it, so that order is a stratification). After the first comparison the
program's rules and its data change (a rule added, `knows` rows inserted and deleted through the model's
connection) and every answer is compared again.
"""
from __future__ import annotations

import dataclasses
import random

import pytest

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
    negated: tuple | None = None  # not_(N(x, y))


@dataclasses.dataclass
class Program:
    rules: list
    n_rels: int
    count_of: int  # the relationship whose targets are counted per employee
    made_from: int  # the relationship whose sources become derived entities

    def describe(self) -> str:
        return "\n".join(repr(rule) for rule in self.rules) + f"\ncount_of=r{self.count_of} made_from=r{self.made_from}"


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
    return rule


def random_program(rng: random.Random) -> Program:
    n = rng.randint(2, 4)
    rules = []
    for i in range(n):
        rules.append(random_rule(rng, i, True))
        for _ in range(rng.randint(0, 2)):
            rules.append(random_rule(rng, i, False))
    return Program(rules, n, rng.randrange(n), rng.randrange(n))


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
    return out


def evaluate(program: Program, data: Data, extra: list = ()) -> dict:
    """Every derived relation, the counts and the derived entities, by a naive fixpoint per relation."""
    rules = list(program.rules) + list(extra)
    derived: dict = {}
    for i in range(program.n_rels):
        derived[i] = set()
        while True:
            new = set().union(*(_fire(rule, data, derived) for rule in rules if rule.head == i))
            if new <= derived[i]:
                break
            derived[i] |= new
    answers = {f"r{i}": sorted(derived[i]) for i in range(program.n_rels)}
    counts: dict = {}
    for x, _ in derived[program.count_of]:
        counts[x] = counts.get(x, 0) + 1
    answers["count"] = sorted(counts.items())
    answers["made"] = sorted({(x,) for x, _ in derived[program.made_from]})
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
    m.where(*body).define(getattr(x, f"r{rule.head}")(y))


def state_program(w: World, program: Program):
    m, E = w.model, w.Emp
    for i in range(program.n_rels):
        setattr(E, f"r{i}", m.Relationship(f"{E} is linked{i} to {E}"))
    for rule in program.rules:
        state_rule(w, rule)
    E.linked = m.Property(f"{E} has {Integer:linked}")
    x, y = E.ref(), E.ref()
    m.where(getattr(x, f"r{program.count_of}")(y)).define(x.linked(agg.count(y)))
    Made = m.Concept("Made", identify_by={"id": Integer})
    m.where(getattr(x, f"r{program.made_from}")(y)).define(Made.new(id=x.id))
    return Made


def package_answers(w: World, program: Program, Made) -> dict:
    m, E = w.model, w.Emp
    answers = {}
    for i in range(program.n_rels):
        a, b = E.ref(), E.ref()
        answers[f"r{i}"] = normalize(package_rows(m.where(getattr(a, f"r{i}")(b)).select(a.id, b.id)))
    answers["count"] = normalize(package_rows(m.where(E.linked >= 0).select(E.id, E.linked)))
    answers["made"] = normalize(package_rows(m.where(Made).select(Made.id)))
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


def run_program(seed: int) -> list:
    """The differences, step by step, between the package and the evaluator for the program of `seed`."""
    rng = random.Random(seed)
    data = small_world(rng)
    program = random_program(rng)
    w = World(data)
    Made = state_program(w, program)
    problems = []
    steps = ["first", "rule added", "data changed"]
    extra: list = []
    for step in steps:
        if step == "rule added":
            extra.append(random_rule(rng, rng.randrange(program.n_rels), False))
            state_rule(w, extra[-1])
        elif step == "data changed":
            data = _change_knows(w, data, rng)
        diff = _differences(package_answers(w, program, Made), evaluate(program, data, extra))
        if diff:
            problems.append((step, diff))
            break
    if problems:
        return [f"seed {seed}\n{program.describe()}\nextra={extra}\n{data.describe()}", problems]
    return []


SEEDS = tuple(range(12))


@pytest.mark.parametrize("seed", SEEDS)
def test_random_rule_programs(seed):
    problems = run_program(seed)
    assert not problems, problems
