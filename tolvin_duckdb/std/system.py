# Values of the running database (query, schema, user, version, transaction) as call nodes.
from tolvin_duckdb.relationship import FunctionCallExpression


def current_query():
    """Returns the SQL text of the query that is running."""
    return FunctionCallExpression("current_query", [])


def current_schema():
    """Returns the name of the current database schema."""
    return FunctionCallExpression("current_schema", [])


def current_user():
    """Returns the name of the current database session user."""
    return FunctionCallExpression("current_user", [])


def version():
    """Returns the version text of the DuckDB engine."""
    return FunctionCallExpression("version", [])


def txid_current():
    """Returns the identifier of the current transaction."""
    return FunctionCallExpression("txid_current", [])
