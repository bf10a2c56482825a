"""The per-model plan cache: byte-budgeted least-recently-used eviction, charges, thread safety."""
from __future__ import annotations

import random
import threading

import pytest

from tolvin_duckdb.compiler.plan_cache import (
    BoundedPlanCache,
    _budget_from_env,
    _charge,
    new_plan_cache,
)


def _entry_of_charge(key: str, charge: int) -> dict:
    # 256 overhead + key + the field name "sql" + its text.
    return {"sql": "x" * (charge - 256 - len(key) - 3)}


@pytest.mark.parametrize(
    "raw, expected",
    [
        (None, 16777216),
        ("1048576", 1048576),
        ("  2048 ", 2048),
        ("1_000_000", 1000000),
        ("+512", 512),
        ("0", 0),
        ("-1", -1),
        ("", 16777216),
        ("   ", 16777216),
        ("1.5", 16777216),
        ("16MB", 16777216),
        ("0x100", 16777216),
        ("1__0", 16777216),
        ("\u0661\u0662", 16777216),  # Arabic-Indic digits are not base-ten ASCII
    ],
)
def test_budget_comes_from_the_environment(monkeypatch, raw, expected):
    if raw is None:
        monkeypatch.delenv("MARLO_PLAN_CACHE_BYTES", raising=False)
    else:
        monkeypatch.setenv("MARLO_PLAN_CACHE_BYTES", raw)
    assert _budget_from_env() == expected
    assert new_plan_cache().budget_bytes == expected


def test_given_budget_is_kept_unchanged(monkeypatch):
    monkeypatch.setenv("MARLO_PLAN_CACHE_BYTES", "77")
    assert BoundedPlanCache(5).budget_bytes == 5
    assert BoundedPlanCache().budget_bytes == 77


@pytest.mark.parametrize(
    "key, value, expected",
    [
        ("abc", {"sql": "12345678"}, 270),
        ("abc", {}, 259),
        (("for_sql_text", "abc"), {}, 256 + 15),
        ("abc", {"is_contradiction": True, "is_unsolvable": False}, 259 + 16 + 13),
        ("abc", {"_graph_ctes": {"u1": "SELECT 1"}}, 259 + 11 + 2 + 8),
        ("abc", {"compiled_sql": "é" * 4}, 259 + 12 + 4),  # characters, not UTF-8 bytes
        ("abc", {"x": [b"bytes", 3, None, ("ab",)]}, 259 + 1 + 2),
    ],
)
def test_charge_counts_characters_of_strings_and_field_names(key, value, expected):
    assert _charge(key, value) == expected
    cache = BoundedPlanCache(10**9)
    cache[key] = value
    assert cache.charged_bytes == expected


def test_eviction_is_least_recently_used_by_charge():
    cache = BoundedPlanCache(600)
    cache["k1"] = _entry_of_charge("k1", 300)
    cache["k2"] = _entry_of_charge("k2", 300)
    assert cache.charged_bytes == 600 and list(cache) == ["k1", "k2"]  # equal to budget: kept
    cache["k3"] = _entry_of_charge("k3", 300)
    assert list(cache) == ["k2", "k3"] and cache.charged_bytes == 600

    # A read is a use: the entry read survives the next eviction.
    cache.get("k2")
    cache["k4"] = _entry_of_charge("k4", 300)
    assert list(cache) == ["k2", "k4"]
    _ = cache["k2"]
    cache["k5"] = _entry_of_charge("k5", 300)
    assert list(cache) == ["k2", "k5"]
    assert set(cache._charges) == {"k2", "k5"}


def test_sizes_decide_how_many_entries_leave():
    cache = BoundedPlanCache(1000)
    for key in ("a", "b", "c"):
        cache[key] = _entry_of_charge(key, 300)
    cache["big"] = _entry_of_charge("big", 700)
    # Oldest first until the total fits: a and b go, c stays beside the big one.
    assert list(cache) == ["c", "big"] and cache.charged_bytes == 1000


def test_entry_larger_than_budget_stays_alone_until_next_store():
    cache = BoundedPlanCache(600)
    cache["k1"] = _entry_of_charge("k1", 300)
    cache["k2"] = _entry_of_charge("k2", 300)
    cache["huge"] = _entry_of_charge("huge", 900)
    assert list(cache) == ["huge"] and cache.charged_bytes == 900
    cache["k3"] = _entry_of_charge("k3", 300)
    assert list(cache) == ["k3"] and cache.charged_bytes == 300


@pytest.mark.parametrize("budget", [0, -1])
def test_unbounded_cache_never_evicts_and_reads_leave_order(budget):
    cache = BoundedPlanCache(budget)
    for i in range(50):
        cache[f"k{i}"] = _entry_of_charge(f"k{i}", 400)
    assert len(cache) == 50
    assert cache.charged_bytes == sum(cache._charges.values())
    cache.get("k0")
    _ = cache["k1"]
    cache.setdefault("k2", {})
    assert list(cache)[:3] == ["k0", "k1", "k2"]
    cache["k0"] = {}
    assert list(cache)[-1] == "k0"


def test_restore_under_held_key_recharges_and_moves_to_newest():
    cache = BoundedPlanCache(10**6)
    entry = cache.setdefault("q", {})
    cache["other"] = {}
    before = cache.charged_bytes
    entry["compiled_sql"] = "SELECT 1"
    cache["q"] = entry
    assert cache.charged_bytes == before + len("compiled_sql") + len("SELECT 1")
    assert list(cache) == ["other", "q"]


def test_setdefault_held_and_absent():
    cache = BoundedPlanCache(10**6)
    held = {"sql": "a"}
    cache["k"] = held
    cache["z"] = {}
    default = {"sql": "never stored"}
    charged = cache.charged_bytes
    assert cache.setdefault("k", default) is held
    assert cache.charged_bytes == charged and list(cache) == ["z", "k"]

    fresh = {}
    assert cache.setdefault("new", fresh) is fresh
    assert cache["new"] is fresh and cache._charges["new"] == 259


def test_missing_keys_leave_charges_unchanged():
    cache = BoundedPlanCache(10**6)
    cache["k"] = {"sql": "x"}
    charged = cache.charged_bytes
    assert cache.get("nope") is None and cache.get("nope", 7) == 7
    assert cache.pop("nope", None) is None
    for failing in (lambda: cache.pop("nope"), lambda: cache["nope"], lambda: cache.__delitem__("nope")):
        with pytest.raises(KeyError):
            failing()
    assert cache.charged_bytes == charged and list(cache._charges) == ["k"]


def test_pop_popitem_delete_and_clear_release_charges():
    cache = BoundedPlanCache(10**6)
    for key in ("a", "b", "c", "d"):
        cache[key] = {"sql": key * 10}
    assert cache.pop("b") == {"sql": "b" * 10}
    assert cache.popitem(last=False) == ("a", {"sql": "a" * 10})
    assert cache.popitem() == ("d", {"sql": "d" * 10})
    del cache["c"]
    assert cache.charged_bytes == 0 and cache._charges == {} and len(cache) == 0
    with pytest.raises(KeyError):
        cache.popitem()

    cache["x"] = {"sql": "y"}
    cache.clear()
    assert cache.charged_bytes == 0 and cache._charges == {} and cache.budget_bytes == 10**6
    cache["x"] = {}
    assert cache.charged_bytes == 257


def test_merge_gives_plain_dict_and_leaves_cache_alone():
    cache = BoundedPlanCache(10**6)
    cache["a"] = {"sql": "1"}
    cache["b"] = {"sql": "2"}
    cache.get("a")
    charged = cache.charged_bytes

    left = cache | {}
    assert type(left) is dict and list(left) == ["b", "a"]
    right = {"b": "theirs", "z": 1} | cache
    assert type(right) is dict and right == {"b": {"sql": "2"}, "z": 1, "a": {"sql": "1"}}
    assert (cache | {"a": "mine"})["a"] == "mine"
    assert list(cache) == ["b", "a"] and cache.charged_bytes == charged

    for bad in ([("a", 1)], 3, "text"):
        with pytest.raises(TypeError):
            cache | bad  # noqa: B018
        with pytest.raises(TypeError):
            bad | cache  # noqa: B018


def test_is_a_plain_dict_for_every_caller():
    cache = new_plan_cache()
    assert isinstance(cache, dict)
    cache.setdefault("k", {})["sql"] = "SELECT 1"
    assert "k" in cache and len(cache) == 1 and cache["k"]["sql"] == "SELECT 1"


def test_concurrent_writers_keep_the_books_balanced():
    cache = BoundedPlanCache(20_000)
    errors: list = []

    def worker(seed: int) -> None:
        rng = random.Random(seed)
        try:
            for _ in range(3000):
                key = "k" + str(rng.randrange(200))
                action = rng.random()
                if action < 0.4:
                    cache[key] = {"sql": "x" * rng.randrange(400)}
                elif action < 0.6:
                    with cache._lock:
                        entry = cache.setdefault(key, {})
                        entry["compiled_sql"] = "y" * rng.randrange(100)
                        cache[key] = entry
                elif action < 0.8:
                    cache.get(key)
                elif action < 0.9:
                    cache.pop(key, None)
                elif action < 0.97:
                    try:
                        cache.popitem(last=False)
                    except KeyError:
                        pass
                else:
                    cache.clear()
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    assert errors == []
    with cache._lock:
        assert set(cache._charges) == set(cache)
        assert cache.charged_bytes == sum(cache._charges.values())
        assert all(cache._charges[k] == _charge(k, cache[k]) for k in list(cache))
        assert cache.charged_bytes <= cache.budget_bytes or len(cache) == 1
