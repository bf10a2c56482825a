"""Random recursive rule programs whose relations incremental views may keep, with pairs the user stores in them.

A program is a few employee-to-employee relationships `r0`, `r1`, ..., each defined by base rules that copy or
join `knows` and lower relationships and by zero to two rules that extend the relationship by one more step.
`r0` always has exactly one such step and reads only `knows`, so an incremental view keeps it when the model
asks for views; a relationship with two steps, an age filter or a negation stays with the rules. Each program
runs twice, with the views and without, through the same steps: pairs stored by a frame load, a literal
`define` and SQL inserts, SQL deletes and updates of rows of the relations, changed `knows` rows, a rule added,
and the file closed and opened again. After every step both runs must answer what a plain-Python fixpoint over
the rules and the stored pairs gives.
"""
from __future__ import annotations

import gc
import random

import pytest

from harness import normalize, package_rows
from test_diff_rule_programs import (
    Program,
    Rule,
    _change_knows,
    _delete,
    _bridge,
    _move,
    _store,
    evaluate,
    small_world,
    state_rule,
)
from tolvin_duckdb.compiler.datalog_fivm_bridge import get_fivm_eligible_relations
from world import World


def _atom(rng: random.Random, below: int) -> tuple:
    names = ["knows"] + [f"r{j}" for j in range(below)]
    return (rng.choice(names), rng.random() < 0.25)


def _base_rule(rng: random.Random, head: int, plain: bool) -> Rule:
    shape = rng.choice(["copy", "join"])
    rule = Rule(head, shape, [_atom(rng, 0 if plain else head) for _ in range({"copy": 1, "join": 2}[shape])])
    if not plain and rng.random() < 0.15:
        rule.age_over = rng.randint(20, 60)
    if not plain and head > 0 and rng.random() < 0.15:
        # Not r0: a relation a negation reads stays with the rules.
        rule.negated = (rng.choice(["knows"] + [f"r{j}" for j in range(1, head)]), rng.random() < 0.25)
    return rule


def _step_rule(rng: random.Random, head: int) -> Rule:
    return Rule(head, "rec", [_atom(rng, 0 if head == 0 else head)])


def random_program(rng: random.Random) -> Program:
    n = rng.randint(1, 3)
    rules = [_base_rule(rng, 0, True), _step_rule(rng, 0)]
    for i in range(1, n):
        rules += [_base_rule(rng, i, False) for _ in range(rng.randint(1, 2))]
        rules += [_step_rule(rng, i) for _ in range(rng.choice((0, 1, 1, 2)))]
    return Program(rules, n)


def store(w: World, rng: random.Random, i: int, held: set, road: str) -> set:
    """`_store`, with the SQL road's pairs in one statement: the write into a relation the rules derive brings the
    rules up to date first, and a pair stored by an earlier statement may have made a later one derived."""
    if road != "insert":
        return _store(w, rng, i, held, road)
    pairs = sorted({(rng.randint(1, len(w.data.emps)), rng.randint(1, len(w.data.emps))) for _ in range(3)} - held)
    if pairs:
        w.model.con.execute(
            f"INSERT INTO {_bridge(w, i)} (source_id, target_id) VALUES " + ", ".join("(?, ?)" for _ in pairs),
            [value for pair in pairs for value in pair],
        )
    return set(pairs)


def state_program(w: World, program: Program, rules: list) -> None:
    E = w.Emp
    for i in range(program.n_rels):
        setattr(E, f"r{i}", w.model.Relationship(f"{E} is linked{i} to {E}"))
    for rule in rules:
        state_rule(w, rule)


def open_world(data, path: str, program: Program, rules: list, views: bool, load: bool) -> World:
    w = World(data, load=load, db_path=path)
    w.model.enable_fivm_bridge = views
    state_program(w, program, rules)
    return w


def answers(w: World, n: int) -> dict:
    E, m = w.Emp, w.model
    found = {}
    for i in range(n):
        a, b = E.ref(), E.ref()
        found[f"r{i}"] = normalize(package_rows(m.where(getattr(a, f"r{i}")(b)).select(a.id, b.id)))
    return found


STEPS = ("first", "load", "define", "insert", "knows changed", "delete", "update", "reopen", "insert",
         "rule added", "delete", "update", "reopen", "knows changed")


def run(seed: int, path: str, views: bool) -> list:
    """The differences, step by step, between the package and the fixpoint for the program of `seed`."""
    rng = random.Random(seed)
    data = small_world(rng)
    program = random_program(rng)
    rules = list(program.rules)
    w = open_world(data, path, program, rules, views, load=True)
    facts: dict = {i: set() for i in range(program.n_rels)}
    extra: list = []
    expected = evaluate(program, data, extra, facts)
    for step in STEPS:
        i = rng.randrange(program.n_rels)
        held = set(expected[f"r{i}"])
        if step in ("load", "define", "insert"):
            facts[i] |= store(w, rng, i, held, step)
        elif step == "delete":
            facts[i] -= _delete(w, rng, i, held)
        elif step == "update":
            moved = _move(w, rng, i, held)
            if moved:
                facts[i] = (facts[i] - {moved[0]}) | {moved[1]}
        elif step == "rule added":
            extra.append(_step_rule(rng, i) if rng.random() < 0.5 else _base_rule(rng, i, i == 0))
            rules.append(extra[-1])
            state_rule(w, extra[-1])
        elif step == "knows changed":
            data = _change_knows(w, data, rng)
        elif step == "reopen":
            w.model.con.close()
            del w
            gc.collect()
            w = open_world(data, path, program, rules, views, load=False)
        expected = evaluate(program, data, extra, facts)
        got = answers(w, program.n_rels)
        diff = {k: (got[k], normalize(expected[k])) for k in got if got[k] != normalize(expected[k])}
        if diff:
            w.model.con.close()
            return [f"seed {seed} views={views}\n{program.describe()}\nextra={extra}\nfacts={facts}\n"
                    f"{data.describe()}", (step, i, diff)]
        if views and step == "first":
            # r0 is always the views' own: the comparison would otherwise say nothing about them.
            assert w.Emp.properties["r0"] in get_fivm_eligible_relations(w.model), program.describe()
    w.model.con.close()
    return []


SEEDS = tuple(range(6))


@pytest.mark.parametrize("views", [True, False], ids=["views", "rules"])
@pytest.mark.parametrize("seed", SEEDS)
def test_random_recursive_programs_keep_the_pairs_users_store(seed, views, tmp_path):
    problems = run(seed, str(tmp_path / "facts.db"), views)
    assert not problems, problems
