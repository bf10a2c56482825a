"""Node feature encoding: word hashing, fitting, transforming and the JSON configuration."""
from __future__ import annotations

import json
import math
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from tolvin_duckdb.reasoners.predictive import predictive_transformer as pt_module
from tolvin_duckdb.reasoners.predictive.predictive_transformer import (
    PropertyTransformer,
    _djb2_hash_word,
    _text_hash_bucket,
    get_concept_name,
)


def prop(concept, name):
    """A property reference as the transformer sees it: an owner and a name."""
    return SimpleNamespace(concept_ref=SimpleNamespace(_concept_name=concept), name=name)


def both_inputs(data: dict):
    frame = pd.DataFrame(data)
    return [frame, pa.Table.from_pandas(frame, preserve_index=False)]


@pytest.mark.parametrize(
    "word, hashed, bucket",
    [
        ("abc", 193485963, 11),
        ("é", 5857809, 1),  # bytes read as signed
        ("features", -413028860, 4),  # floored remainder, never -12
        ("the", None, 6), ("quick", None, 2), ("brown", None, 13), ("fox", None, 2),
        ("fox.", 2090264064, 0),
        ("", 5381, 5),
    ],
)
def test_word_hash_and_bucket(word, hashed, bucket):
    if hashed is not None:
        assert _djb2_hash_word(word) == hashed
    assert _text_hash_bucket(word, 16) == bucket


def test_lone_surrogate_hashes_as_question_mark():
    assert _djb2_hash_word("a\ud800") == _djb2_hash_word("a?")


def test_constructor_defaults_and_refusals():
    t = PropertyTransformer()
    assert (t.category, t.continuous, t.datetime, t.integer, t.text, t.drop) == ([], [], [], [], [], [])
    assert t.text_encoding == "hash" and t.time_col is None
    assert t.category_maps == t.continuous_stats == t.text_models == t.text_dims == {}
    with pytest.raises(ValueError) as err:
        PropertyTransformer(text_encoding="tfidf")
    assert str(err.value) == "PropertyTransformer text_encoding must be one of ['hash', 'sentence_transformer'], got 'tfidf'"
    if not pt_module.HAS_SENTENCE_TRANSFORMERS:
        with pytest.raises(RuntimeError, match=r"requires the `sentence-transformers` package .* at construction"):
            PropertyTransformer(text_encoding="sentence_transformer")


def test_get_concept_name():
    concept = SimpleNamespace(_concept_name="Person")
    assert get_concept_name(SimpleNamespace(concept=concept)) == "Person"
    assert get_concept_name(concept) == "Person"
    assert get_concept_name(SimpleNamespace(name="Named")) == "Named"
    assert get_concept_name(object()) is None


@pytest.mark.parametrize("kind", ["frame", "arrow"])
def test_fit_numeric_and_category(kind):
    frame, table = both_inputs({"age": [1.0, None, 3.0], "flat": [5, 5, 5], "status": ["b", None, "a"]})
    data = frame if kind == "frame" else table
    t = PropertyTransformer(continuous=[prop("P", "age")], integer=[prop("P", "flat")], category=[prop("P", "status")])
    out = t.fit_transform("P", data)
    # Columns: age, flat, status.
    assert out.dtype == np.float64 and out.shape == (3, 3)
    assert np.allclose(out[:, 0], np.array([-1, -4, 5]) / math.sqrt(14))
    mean, std = t.continuous_stats[("P", "age")]
    assert math.isclose(mean, 4 / 3) and math.isclose(std, math.sqrt(14) / 3)
    assert t.continuous_stats[("P", "flat")] == (5.0, 1.0) and out[:, 1].tolist() == [0.0, 0.0, 0.0]
    assert t.category_maps[("P", "status")] == {"a": 0, "b": 1, "missing": 2}
    assert out[:, 2].tolist() == [1.0, 2.0, 0.0]


def test_nan_in_a_numeric_column_counts_as_missing_on_both_roads():
    # A DOUBLE column can hold NaN (not NULL); read into Arrow it stays NaN, and one such cell would
    # make the mean, and with it every node's feature, NaN. It counts as missing, as in a frame.
    table = pa.table({"age": pa.array([1.0, float("nan"), 3.0])})
    expected = np.array([-1, -4, 5]) / math.sqrt(14)
    for data in (table, table.to_pandas()):
        t = PropertyTransformer(continuous=[prop("P", "age")])
        assert np.allclose(t.fit_transform("P", data)[:, 0], expected)
        assert np.allclose(t.transform("P", data)[:, 0], expected)
        assert math.isclose(t.continuous_stats[("P", "age")][0], 4 / 3)


def test_integer_category_in_arrow_sorts_by_text():
    table = pa.table({"n": pa.array([3, 10, 3], pa.int64())})
    t = PropertyTransformer(category=[prop("P", "n")])
    out = t.fit_transform("P", table)
    assert t.category_maps[("P", "n")] == {"10": 0, "3": 1}
    assert out.dtype == np.int64 and out.ravel().tolist() == [1, 0, 1]


@pytest.mark.parametrize("kind", ["frame", "arrow"])
def test_fit_dates_and_hashed_text(kind):
    frame = pd.DataFrame({
        "born": pd.to_datetime(["2024-03-15", None]),
        "bio": ["The quick brown fox", None],
    })
    data = frame if kind == "frame" else pa.Table.from_pandas(frame, preserve_index=False)
    t = PropertyTransformer(datetime=[prop("P", "born")], text=[prop("P", "bio")])
    out = t.fit_transform("P", data)
    keys = sorted([f"bio_dim_{i}" for i in range(16)] + ["born_day", "born_dayofweek", "born_month", "born_year"])
    assert out.shape == (2, len(keys))
    row = dict(zip(keys, out[0]))
    assert [row["born_day"], row["born_dayofweek"], row["born_month"], row["born_year"]] == pytest.approx([14 / 31, 4 / 7, 2 / 12, 2.4])
    assert row["bio_dim_2"] == 2.0 and row["bio_dim_6"] == row["bio_dim_13"] == 1.0
    assert sum(v for k, v in row.items() if k.startswith("bio")) == 4.0
    assert out[1].tolist() == [0.0] * len(keys)  # missing date and null text
    assert t.text_models[("P", "bio")] == "hash_fallback" and t.text_dims[("P", "bio")] == 16


def test_column_order_follows_sorted_key_texts():
    frame = pd.DataFrame({"age": [1.0, 2.0], "city": ["a", "b"], "born": ["2020-01-01", "2021-01-01"], "bio": ["x", "y"]})
    t = PropertyTransformer(continuous=[prop("P", "age")], category=[prop("P", "city")],
                            datetime=[prop("P", "born")], text=[prop("P", "bio")])
    out = t.fit_transform("P", frame)
    assert out.shape == (2, 22)
    # age first, city last; the category codes 0, 1 land in the final column.
    assert out[:, -1].tolist() == [0.0, 1.0] and out[:, 0].tolist() == [-1.0, 1.0]
    # Text dimensions sort as text (bio_dim_10 before bio_dim_2): "x" hashes to bucket 13, the seventh column.
    assert _text_hash_bucket("x", 16) == 13 and out[0, 6] == 1.0 and out[0, 1:17].sum() == 1.0


def test_empty_configuration_and_other_concepts_give_one_zero_column():
    frame = pd.DataFrame({"age": [1.0, 2.0, 3.0]})
    for t in (PropertyTransformer(), PropertyTransformer(continuous=[prop("Other", "age")])):
        out = t.fit_transform("P", frame)
        assert out.shape == (3, 1) and out.dtype == np.float64 and not out.any()
        assert t.continuous_stats == {}


def test_continuous_and_category_on_one_column_keeps_codes_and_stats():
    t = PropertyTransformer(continuous=[prop("P", "v")], category=[prop("P", "v")])
    out = t.fit_transform("P", pd.DataFrame({"v": [2, 1, 2]}))
    assert out.shape == (3, 1) and out.dtype == np.int64 and out.ravel().tolist() == [1, 0, 1]
    assert ("P", "v") in t.continuous_stats


@pytest.mark.parametrize("kind", ["frame", "arrow"])
def test_transform_uses_what_fitting_recorded(kind):
    t = PropertyTransformer(continuous=[prop("P", "age")], category=[prop("P", "status")], text=[prop("P", "bio")])
    t.fit_transform("P", pd.DataFrame({"age": [10.0, 30.0], "status": ["b", "c"], "bio": ["a", "b"]}))
    frame, table = both_inputs({"age": [20.0, 50.0, None], "status": ["c", "zzz", None], "bio": ["A a A", "", None]})
    out = t.transform("P", frame if kind == "frame" else table)
    # Keys: age, bio_dim_0..15 (sorted as text), status.
    assert out[:, 0].tolist() == [0.0, 3.0, -2.0]  # training mean 20, deviation 10
    assert out[:, -1].tolist() == [1.0, 0.0, 0.0]  # unseen and null share code 0 (no "missing" at fitting)
    bucket_col = 1 + sorted(str(i) for i in range(16)).index(str(_text_hash_bucket("a", 16)))
    assert out[0, bucket_col] == 3.0 and out[0, 1:17].sum() == 3.0
    assert not out[1:, 1:17].any()


def test_transform_without_fitting_and_with_missing_columns():
    t = PropertyTransformer(continuous=[prop("P", "age")], category=[prop("P", "s")], text=[prop("P", "bio")])
    out = t.transform("P", pd.DataFrame({"age": [4.0, 6.0], "s": ["x", "y"], "bio": ["w", "w"]}))
    # Unscaled numbers, code 0 everywhere, and no text columns without a recorded encoder.
    assert out.tolist() == [[4.0, 0.0], [6.0, 0.0]]
    assert t.transform("P", pd.DataFrame({"unrelated": [1, 2]})).tolist() == [[0.0], [0.0]]
    empty = pd.DataFrame({"age": pd.Series([], dtype=float), "s": pd.Series([], dtype=str)})
    assert t.transform("P", empty).shape == (0, 2)
    assert t.transform("P", pd.DataFrame({"x": pd.Series([], dtype=float)})).shape == (0, 1)


def test_transform_keeps_width_of_an_encoder_that_cannot_run():
    t = PropertyTransformer(text=[prop("P", "bio")])
    t.text_models[("P", "bio")] = object()  # stands for an embedding model whose library is gone
    t.text_dims[("P", "bio")] = 12
    out = t.transform("P", pd.DataFrame({"bio": ["hello", "world"]}))
    assert out.shape == (2, 12) and not out.any()


def test_zero_row_fit_records_nan_statistics():
    t = PropertyTransformer(continuous=[prop("P", "age")])
    out = t.fit_transform("P", pd.DataFrame({"age": pd.Series([], dtype=float)}))
    assert out.shape == (0, 1)
    mean, std = t.continuous_stats[("P", "age")]
    assert math.isnan(mean) and math.isnan(std)
    assert '"P.age": [NaN, NaN]' in t.to_json()


def test_json_document_of_the_worked_example():
    status, visits, joined, note = prop("Person", "status"), prop("Person", "visits"), prop("Person", "joined"), prop("Person", "note")
    t = PropertyTransformer(category=[status], continuous=[prop("Person", "age"), prop("Company", "age")],
                            integer=[visits], datetime=[joined], text=[note])
    t.fit_transform("Person", pd.DataFrame({
        "age": [29.25, 53.75], "visits": [1.5, 4.5], "status": ["active", None],
        "joined": ["2020-01-01", None], "note": ["hi", "there"],
    }))
    t.category_maps[("Person", "status")] = {"active": 0, "inactive": 1, "missing": 2}
    t.fit_transform("Company", pd.DataFrame({"age": [13.0, 21.0]}))
    assert t.to_json() == (
        '{"category": ["status"], "continuous": ["age"], "datetime": ["joined"], "integer": ["visits"], '
        '"text": ["note"], "category_maps": {"Person.status": {"active": 0, "inactive": 1, "missing": 2}}, '
        '"continuous_stats": {"Person.age": [41.5, 12.25], "Person.visits": [3.0, 1.5], "Company.age": [17.0, 4.0]}, '
        '"text_dims": {"Person.note": 16}}'
    )


def test_json_name_claims_and_unfitted_transformer():
    t = PropertyTransformer(
        category=[prop("A", "x"), prop("B", "x")],
        continuous=[prop("A", "x"), prop("A", "y"), prop("B", "y")],
        integer=[prop("A", "x"), prop("A", "y"), prop("A", "z")],
        datetime=[prop("A", "d"), prop("B", "d"), prop("A", "x")],
        text=["t", "t"],  # an entry without a name stands for itself
    )
    doc = json.loads(t.to_json())
    assert list(doc) == ["category", "continuous", "datetime", "integer", "text", "category_maps", "continuous_stats", "text_dims"]
    assert (doc["category"], doc["continuous"], doc["integer"]) == (["x"], ["y"], ["z"])
    assert doc["datetime"] == ["d", "x"] and doc["text"] == ["t"]
    assert doc["category_maps"] == doc["continuous_stats"] == doc["text_dims"] == {}


def test_json_escapes_non_ascii_and_keeps_dotted_keys():
    t = PropertyTransformer(category=[prop("a.b", "c.d")])
    t.fit_transform("a.b", pd.DataFrame({"c.d": ["café"]}))
    assert '"category_maps": {"a.b.c.d": {"caf\\u00e9": 0}}' in t.to_json()
