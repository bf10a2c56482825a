"""Rows that are not a concept's, taking part in definitions and queries.

A `DataFrameWrapper` stands for a table or view of the model's database that
holds a DataFrame's rows; a `TableWrapper` for any named table. Attribute and
item access on either gives a `DataColumnReference`, the expression node of one
column. The serializer and the compile driver recognise these classes by their
class names and the fact loaders by the `wrapper` attribute of a column, so the
names and attributes here are read from outside and must stay as they are.
"""
from __future__ import annotations

from typing import Any

from tolvin_duckdb.expression import BaseExpression
from tolvin_duckdb.loader_helpers import quote_identifier
from tolvin_duckdb.locked_fetch import table_visible

_OWN_ATTRIBUTES = ("df", "_wrapper_name", "_model")

# Names the compiler and loaders probe on any variable to learn whether it is a
# concept; a table wrapper must answer "no" to them instead of turning each
# probe into a column reference.
_TABLE_PROBES = frozenset(
    (
        "concept",
        "partitions",
        "partition_by",
        "table_name",
        "is_concept_to_concept",
        "properties",
        "identify_by",
        "get_identity_scheme",
        "df",
    )
)


def _missing_column(name: Any) -> str:
    return "DataFrame has no column '" + str(name) + "'"


def _wrapper_label(wrapper: Any) -> str:
    """The name a wrapper's rows are addressed by, read without raising."""
    for attr in ("_wrapper_name", "name"):
        try:
            value = getattr(wrapper, attr)
        except Exception:
            continue
        if value is not None:
            return str(value)
    return ""


class DataFrameWrapper:
    """Wraps a pandas DataFrame to map columns to concept properties."""

    def __init__(self, df: Any, name: str = "df", model: Any = None) -> None:
        self.df = df
        self._wrapper_name = name
        self._model = model

    @property
    def name(self) -> Any:
        # A column called "name" wins over the table name; the serializer reads
        # `_wrapper_name` first, so the table stays addressable either way.
        if "name" in self.df.columns:
            return DataColumnReference(self, "name")
        return self._wrapper_name

    def to_schema(self, exclude: Any = None) -> dict:
        """Maps all dataframe columns to property assignments."""
        skipped = exclude or ()
        return {
            column: DataColumnReference(self, column)
            for column in self.df.columns
            if column not in skipped
        }

    def ref(self, alias: str | None = None) -> "DataFrameWrapper":
        """An additional aliased reference to the same underlying table, mirroring `Concept.ref()`.

        For self-joining a `data()` relation without registering or materialising
        the same rows under each alias: the alias is a view over the table that
        already holds them, not a copy.
        """
        model = self._model
        if model is None:
            raise ValueError(
                "DataFrameWrapper.ref() requires the wrapper to know its model (create it via Model.data())"
            )
        if alias is None:
            model._df_counter = getattr(model, "_df_counter", 0) + 1
            alias = "df_" + str(model._df_counter)
        else:
            self._refuse_occupied_alias(alias)
        quoted = quote_identifier(alias)
        # The name may be held by a table or by a view; dropping the kind that
        # is not there fails, and that failure means nothing.
        for kind in ("TABLE", "VIEW"):
            try:
                model.con.execute("DROP " + kind + " IF EXISTS " + quoted)
            except Exception:
                pass
        model.con.execute(
            "CREATE VIEW " + quoted + " AS SELECT * FROM " + quote_identifier(self._wrapper_name)
        )
        return DataFrameWrapper(self.df, name=alias, model=model)

    def _refuse_occupied_alias(self, alias: str) -> None:
        # The alias is cleared before the view is made; an alias that names a
        # table the model still reads from would silently destroy its rows.
        wanted = str(alias).lower()
        occupied = [("the wrapper's own table", self._wrapper_name)]
        for concept in getattr(self._model, "concepts", None) or ():
            occupied.append(("the table of concept " + str(concept), getattr(concept, "table_name", None)))
        # Any other table holding the name holds rows too (a caller's own, another frame's); a view
        # holds none, and an alias view of an earlier ref() is replaced.
        if table_visible(self._model.con, wanted):
            occupied.append(("a table of the database", str(alias)))
        for owner, table in occupied:
            if table is not None and str(table).lower() == wanted:
                raise ValueError(
                    "DataFrameWrapper.ref() cannot use the alias '" + str(alias) + "': it is "
                    + owner + ", which ref() would drop. Choose another alias, or call ref() "
                    "without one to get a generated name."
                )

    def __deepcopy__(self, memo: dict) -> "DataFrameWrapper":
        # A wrapper names rows held by its model's database and never changes:
        # a copied query must keep reading the same rows through the same
        # object, and the model (with its connection) cannot be copied anyway.
        return self

    def __getattr__(self, name: str) -> "DataColumnReference":
        # Reached only for names the wrapper does not have itself. Its own
        # attributes can be missing while a copy is half-built: answer those
        # plainly instead of recursing through `self.df`.
        if name in _OWN_ATTRIBUTES:
            raise AttributeError(name)
        if name in self.df.columns:
            return DataColumnReference(self, name)
        raise AttributeError(_missing_column(name))

    def __getitem__(self, name: Any) -> "DataColumnReference":
        if name in self.df.columns:
            return DataColumnReference(self, name)
        raise KeyError(_missing_column(name))


class DataColumnReference(BaseExpression):
    """A reference to a specific column on a DataFrameWrapper."""

    def __init__(self, wrapper: Any, name: Any) -> None:
        self.wrapper = wrapper
        self.name = name

    def __repr__(self) -> str:
        return _wrapper_label(self.wrapper) + "." + str(self.name)


class TableWrapper:
    """Wraps a database table to allow dynamic column references."""

    def __init__(self, name: str) -> None:
        self.name = name
        self.alias = name.rsplit(".", 1)[-1]

    def __deepcopy__(self, memo: dict) -> "TableWrapper":
        return self  # as for DataFrameWrapper: one unchanging name of shared rows

    def __getattr__(self, name: str) -> DataColumnReference:
        if name.startswith("_") or name in _TABLE_PROBES:
            raise AttributeError("TableWrapper has no attribute '" + name + "'")
        return DataColumnReference(self, name)

    def __getitem__(self, name: Any) -> DataColumnReference:
        return DataColumnReference(self, name)
