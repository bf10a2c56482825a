from tolvin_duckdb.compiler.main import compile_query
from tolvin_duckdb.compiler.utils import get_pk_column, get_alias, get_table_name_with_alias, AliasWrapper, get_projection_columns  # noqa: E501,I001
