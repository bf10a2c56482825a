"""Answers written the way a code-writing model writes them still run under the allow-list.

Queries, variables, navigation and aggregates of the query language, then the usual
post-processing of the frame or rows they return. Expected values come from the rows
the model was filled with, computed here in plain Python.
"""
from __future__ import annotations

import statistics
from collections import Counter

import pandas as pd
import pytest

import nlq_models
from nlq_models import ROWS, build_model, populate
from tolvin_duckdb import Model
from tolvin_duckdb.nlq.sandbox import execute_tolvin_code, execute_tolvin_code_isolated
from tolvin_duckdb.reasoners.graph import Graph

CITY = {"AMS": "Amsterdam", "OSL": "Oslo"}
PEOPLE = [{"name": n, "age": a, "city": c} for _, n, a, c in ROWS]
BY_AGE = sorted(PEOPLE, key=lambda p: -p["age"])
_FRAME = "df = select(Person.name, Person.age).to_df()\n"
_CITY_FRAME = "df = select(Person.name, Person.age, alias(Person.lives_in.code, 'city')).to_df()\n"


def _mean(values):
    return sum(values) / len(values)


def _by_city(fold):
    return {c: fold([p["age"] for p in PEOPLE if p["city"] == c]) for c in sorted(CITY)}


ANSWERS = [
    ("result = sorted(r['name'] for r in select(Person.name).where(Person.age > 40).to_dict())",
     sorted(p["name"] for p in PEOPLE if p["age"] > 40)),
    ("p = Person.ref('p')\nrows = select(p.name, p.age).where(p.age > 40).to_dict()\n"
     "result = sorted([r['name'], r['age']] for r in rows)",
     sorted([p["name"], p["age"]] for p in PEOPLE if p["age"] > 40)),
    ("rows = select(Person.name, alias(Person.lives_in.name, 'town')).to_dict()\n"
     "result = sorted([r['name'], r['town']] for r in rows)",
     sorted([p["name"], CITY[p["city"]]] for p in PEOPLE)),
    ("c = City.ref()\np = Person.ref()\n"
     "rows = select(c.name, alias(count(p).per(c), 'n')).where(p.lives_in == c).to_dict()\n"
     "result = {r['name']: r['n'] for r in rows}",
     {CITY[c]: n for c, n in Counter(p["city"] for p in PEOPLE).items()}),
    (_FRAME + "df = df.sort_values('age', ascending=False)\nresult = df.head(2).to_dict(orient='records')",
     [{"name": p["name"], "age": p["age"]} for p in BY_AGE[:2]]),
    (_CITY_FRAME + "result = df.groupby('city')['age'].mean().to_dict()", _by_city(_mean)),
    (_CITY_FRAME + "g = df.groupby('city').agg(avg_age=('age', 'mean'), n=('name', 'count'))\n"
     "result = g.reset_index().to_dict('records')",
     [{"city": c, "avg_age": _mean(a), "n": len(a)} for c, a in _by_city(list).items()]),
    (_FRAME + "result = df['age'].agg(['min', 'max']).to_dict()",
     {"min": min(p["age"] for p in PEOPLE), "max": max(p["age"] for p in PEOPLE)}),
    (_FRAME + "result = int(df.age.max())", max(p["age"] for p in PEOPLE)),
    (_FRAME + "df.columns = ['who', 'years']\nresult = sorted(df['who'].tolist())",
     sorted(p["name"] for p in PEOPLE)),
    (_FRAME + "df['decade'] = df['age'] // 10 * 10\nresult = sorted(df['decade'].tolist())",
     sorted(p["age"] // 10 * 10 for p in PEOPLE)),
    (_FRAME + "result = sorted(df.loc[df['age'] > 40, 'name'].tolist())",
     sorted(p["name"] for p in PEOPLE if p["age"] > 40)),
    (_FRAME + "out = []\nfor row in df.itertuples():\n    out.append(row.name.upper())\nresult = sorted(out)",
     sorted(p["name"].upper() for p in PEOPLE)),
    (_FRAME + "for i, row in df.iterrows():\n    df.loc[i, 'age'] = row['age'] + 1\n"
     "result = sorted(df['age'].tolist())", sorted(p["age"] + 1 for p in PEOPLE)),
    ("rows = select(Person.name).to_dict()\nnames = []\nfor r in rows:\n    names.append(r['name'])\n"
     "result = ', '.join(sorted(names))", ", ".join(sorted(p["name"] for p in PEOPLE))),
    ("result = sorted(select(Person.name).to_df()['name'].str.upper().tolist())",
     sorted(p["name"].upper() for p in PEOPLE)),
    (_CITY_FRAME + "t = df.pivot_table(index='city', values='age', aggfunc='mean')\n"
     "result = t['age'].to_dict()", _by_city(_mean)),
    (_CITY_FRAME + "result = sorted(df['city'].map({'AMS': 'Amsterdam', 'OSL': 'Oslo'}).tolist())",
     sorted(CITY[p["city"]] for p in PEOPLE)),
    (_FRAME + "result = df.nlargest(2, 'age')['name'].tolist()", [p["name"] for p in BY_AGE[:2]]),
    (_FRAME + "result = dict(zip(df['name'], df['age'].tolist()))",
     {p["name"]: p["age"] for p in PEOPLE}),
    (_FRAME + "result = {'rows': len(df), 'cols': df.shape[1]}", {"rows": len(PEOPLE), "cols": 2}),
    (_FRAME + "result = float(df.describe().loc['mean', 'age'])", _mean([p["age"] for p in PEOPLE])),
    (_FRAME + "result = sorted(df.values.tolist())", sorted([p["name"], p["age"]] for p in PEOPLE)),
    ("names = [r['name'] for r in select(Person.name).to_dict()]\ncounts = {}\nfor n in names:\n"
     "    counts[n[0]] = counts.get(n[0], 0) + 1\nresult = counts",
     dict(Counter(p["name"][0] for p in PEOPLE))),
    ("s = select(Person.name, Person.age).where(Person.age > 40).to_df().set_index('name')['age']\n"
     "result = s.to_dict()", {p["name"]: p["age"] for p in PEOPLE if p["age"] > 40}),
    (_FRAME + "result = df.sort_values(['age']).reset_index(drop=True).iloc[0]['name']",
     min(PEOPLE, key=lambda p: p["age"])["name"]),
    (_FRAME + "result = len(df[df['name'].str.startswith('A')])",
     sum(p["name"].startswith("A") for p in PEOPLE)),
    ("q = select(Person.name, Person.age).where(Person.age > 40)\nresult = q.to_df().shape[0]",
     sum(p["age"] > 40 for p in PEOPLE)),
]


@pytest.fixture(scope="module")
def model():
    return populate(build_model())


@pytest.mark.parametrize("code, expected", ANSWERS, ids=[str(i) for i in range(len(ANSWERS))])
def test_answer_runs_in_process(model, code, expected):
    assert execute_tolvin_code(model, code) == expected


@pytest.fixture(scope="module")
def db_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("answers") / "people.duckdb"
    nlq_models.write_database_in_child(path)
    return str(path)


@pytest.mark.parametrize("index", [1, 6, 12, 17])
def test_answer_runs_in_the_confined_child(db_path, index):
    code, expected = ANSWERS[index]
    assert execute_tolvin_code_isolated(db_path, build_model, code) == expected


def test_frame_result_comes_back_from_the_confined_child(db_path):
    frame = execute_tolvin_code_isolated(db_path, build_model, _FRAME + "result = df.sort_values('name')")
    expected = pd.DataFrame(sorted(((p["name"], p["age"]) for p in PEOPLE)), columns=["name", "age"])
    assert frame.reset_index(drop=True).astype(object).equals(expected.astype(object))


# --- numpy and pandas methods whose native code imports on first use -------------------
#
# numpy's reductions and printing import their Python half the first time they run. The
# isolated child is a fresh interpreter where nothing has been imported that way yet, so it
# is the road that shows whether such an import finds the interpreter's import hook; in a
# long-lived process the first call from anywhere fills numpy's cache.

BY_ID = sorted(ROWS)
IDS = [pid for pid, _, _, _ in BY_ID]
AGES = [age for _, _, age, _ in BY_ID]
_ID_FRAME = (
    "df = select(Person.id, Person.age, alias(Person.lives_in.code, 'city')).to_df()\n"
    "df = df.sort_values('id').reset_index(drop=True)\n"
)
_QUARTILES = statistics.quantiles(AGES, n=4, method="inclusive")  # linear between ranks

NATIVE_ANSWERS = [
    ("df['age'].to_numpy().mean()", pytest.approx(statistics.fmean(AGES))),
    ("df['age'].to_numpy().std()", pytest.approx(statistics.pstdev(AGES))),
    ("df['age'].to_numpy().var()", pytest.approx(statistics.pvariance(AGES))),
    ("df['age'].to_numpy().sum()", sum(AGES)),
    ("(df['age'].to_numpy() / 7).round(2).tolist()", pytest.approx([round(a / 7, 2) for a in AGES])),
    ("str(df['age'].to_numpy())", "[" + " ".join(str(a) for a in AGES) + "]"),
    ("df['age'].describe().to_dict()", pytest.approx({
        "count": len(AGES), "mean": statistics.fmean(AGES), "std": statistics.stdev(AGES),
        "min": min(AGES), "25%": _QUARTILES[0], "50%": _QUARTILES[1], "75%": _QUARTILES[2],
        "max": max(AGES),
    })),
    ("df[['id', 'age']].corr().loc['id', 'age']", pytest.approx(statistics.correlation(IDS, AGES))),
    ("df[['city', 'age']].groupby('city').agg('mean')['age'].to_dict()", pytest.approx(_by_city(_mean))),
    ("df['city'].value_counts().to_dict()", dict(Counter(p["city"] for p in PEOPLE))),
    ("df.sort_values('age', ascending=False)['id'].tolist()",
     [pid for pid, _, _, _ in sorted(ROWS, key=lambda r: -r[2])]),
]


@pytest.mark.parametrize("road", ["in-process", "isolated"])
@pytest.mark.parametrize("call, expected", NATIVE_ANSWERS, ids=[c for c, _ in NATIVE_ANSWERS])
def test_methods_that_import_lazily_run_on_both_roads(model, db_path, road, call, expected):
    code = _ID_FRAME + f"result = {call}"
    if road == "in-process":
        assert execute_tolvin_code(model, code) == expected
    else:
        assert execute_tolvin_code_isolated(db_path, build_model, code) == expected


# --- graphs --------------------------------------------------------------------------------

EDGES = [("a", "b"), ("b", "c"), ("c", "a"), ("c", "d")]


@pytest.fixture(scope="module")
def graph():
    graph = Graph(Model("nlq_answers_graph"), directed=True, weighted=False)
    model = graph.model
    model.define(*[graph.Node.new(id=n) for n in "abcd"])
    for src, dst in EDGES:
        model.define(graph.Edge.new(graph.Node.new(id=src), graph.Node.new(id=dst)))
    return graph


@pytest.mark.parametrize(
    "code, expected",
    [
        ("n = g.Node.ref()\nd = Integer.ref()\n"
         "result = select(n.id, d).where(g.outdegree()(n, d)).to_df().sort_values('id').values.tolist()",
         [[v, sum(s == v for s, _ in EDGES)] for v in "abcd"]),
        ("rows = g.degree().to_df().values.tolist()\nresult = sorted(rows)",
         [[v, sum(v in e for e in EDGES)] for v in "abcd"]),
        ("n = g.Node.ref()\nresult = sorted(r['id'] for r in select(n.id).to_dict())", list("abcd")),
    ],
)
def test_graph_answers_run(graph, code, expected):
    assert execute_tolvin_code(graph.model, code, graphs={"g": graph}) == expected
