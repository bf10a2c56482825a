# Regular-expression functions for model code; each builds a call node the engine computes.
from tolvin_duckdb.relationship import FunctionCallExpression


def match(expr, pattern):
    """Returns true if the start of the string matches the regular expression."""
    return FunctionCallExpression("regex_match_anchored", [expr, pattern])


def search(expr, pattern):
    """Returns true if the string contains a match for the regular expression anywhere."""
    return FunctionCallExpression("regex_search", [expr, pattern])


def fullmatch(expr, pattern):
    """Returns true if the whole string matches the regular expression."""
    return FunctionCallExpression("regex_fullmatch", [expr, pattern])


def findall(expr, pattern):
    """Returns the list of all non-overlapping matches of the pattern in the string."""
    return FunctionCallExpression("regex_findall", [expr, pattern])


def sub(expr, pattern, replacement):
    """Replaces every match of the pattern in the string with replacement."""
    return FunctionCallExpression("regex_sub", [expr, pattern, replacement])


def regexp_extract(expr, pattern, group=0):
    """Extracts the text of one capturing group of a match of the pattern."""
    return FunctionCallExpression("regexp_extract", [expr, pattern, group])


def regexp_escape(expr):
    """Escapes the regular-expression special characters of a string."""
    return FunctionCallExpression("regexp_escape", [expr])


def regexp_split_to_array(expr, pattern):
    """Splits a string at the matches of the pattern into a list of parts."""
    return FunctionCallExpression("regexp_split_to_array", [expr, pattern])
