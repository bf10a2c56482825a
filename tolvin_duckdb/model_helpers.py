"""Enumerations that live in a model's database.

A class declared on a model's `Enum` base becomes a concept with one row per
member; each member attribute then stands for that member's entity in queries
and rules. The module's own `Enum` has no model: only the `BoundEnum` subclass
that every model makes for itself can declare anything.
"""
from __future__ import annotations

from typing import Any, Iterator

# Names of the bases themselves: they are created as plain classes and
# collect no members.
_BASE_NAMES = ("Enum", "BoundEnum")


class EnumMeta(type):
    def __new__(mcls, name: str, bases: tuple, namespace: dict) -> "EnumMeta":
        if name in _BASE_NAMES:
            return super().__new__(mcls, name, bases, namespace)
        members = {
            key: value
            for key, value in namespace.items()
            if not key.startswith("_") and isinstance(value, (int, str))
        }
        namespace["_members"] = EnumMeta.get_members_dict(bases, members)
        return super().__new__(mcls, name, bases, namespace)

    @staticmethod
    def get_members_dict(bases: tuple, members: dict) -> dict:
        # Inherited values win over same-named ones of the class itself.
        for base in bases:
            if hasattr(base, "_members"):
                members.update(base._members)
        return members

    def __getattr__(cls, name: str) -> Any:
        members = type.__getattribute__(cls, "_members")
        if name in members:
            return cls._concept.lookup(id=members[name])
        concept = type.__getattribute__(cls, "_concept")
        if concept is not None:
            return getattr(concept, name)
        raise AttributeError(f"Enum {cls.__name__} has no attribute {name}")

    def __iter__(cls) -> Iterator[Any]:
        for member_name in cls._members:
            yield getattr(cls, member_name)

    def __str__(cls) -> str:
        return cls._concept._concept_name

    def __repr__(cls) -> str:
        return cls._concept._concept_name

    def __format__(cls, format_spec: str) -> str:
        concept = cls._concept
        if concept is None:
            # object.__format__ would quietly print "None" into a declaration text.
            raise AttributeError(f"Enum {cls.__name__} has no concept to format")
        return concept.__format__(format_spec)


class Enum(metaclass=EnumMeta):
    _model: Any = None
    _concept: Any = None
    _members: dict = {}

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        if cls.__name__ == "BoundEnum":
            return
        model = cls._model
        declare_concept = model.Concept
        # Deferred: the types and SQL helpers import the model side of the package.
        from tolvin_duckdb.loader_helpers import quote_identifier
        from tolvin_duckdb.types import Integer, String

        concept = declare_concept(cls.__name__, identify_by={"id": Integer})
        concept.name = model.Property(f"{concept:} has {String:name}")
        cls._concept = concept
        table = quote_identifier(concept.table_name)
        model.con.execute(
            f"CREATE TABLE IF NOT EXISTS {table} (id INTEGER PRIMARY KEY, name VARCHAR)"
        )
        for member_name, value in cls._members.items():
            model.con.execute(
                f"INSERT OR IGNORE INTO {table} (id, name) VALUES (?, ?)",
                [value, member_name],
            )
            setattr(cls, member_name, concept.lookup(id=value))

    @classmethod
    def lookup(cls, value: Any) -> Any:
        if isinstance(value, str) and value in cls._members:
            return cls._concept.lookup(id=cls._members[value])
        return cls._concept.lookup(name=value)
