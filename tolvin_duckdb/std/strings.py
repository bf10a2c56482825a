# String scalar functions for model code; each builds a call node the engine computes.
from tolvin_duckdb.relationship import FunctionCallExpression


def _cast_date_like_to_varchar(expr):
    # The pattern operators bind VARCHAR only, so a date column would fail to
    # bind. Only a direct property reference is examined: guessing the type of a
    # computed expression could wrap a value that is already text.
    prop = getattr(expr, "prop_obj", None)
    if prop is None:
        return expr
    target_type = getattr(prop, "target_type", None)
    if target_type is None:
        return expr
    if hasattr(target_type, "name"):
        type_name = target_type.name
    elif isinstance(target_type, str):
        type_name = target_type
    else:
        type_name = None
    if type_name in ("Date", "DateTime"):
        from tolvin_duckdb.std.numbers import cast

        return cast(expr, "VARCHAR")
    return expr


def length(expr):
    """Returns the number of characters in a string."""
    return FunctionCallExpression("length", [expr])


def lower(expr):
    """Converts a string to lower case."""
    return FunctionCallExpression("lower", [expr])


def upper(expr):
    """Converts a string to upper case."""
    return FunctionCallExpression("upper", [expr])


def strip(expr):
    """Removes whitespace from both ends of a string."""
    return FunctionCallExpression("strip", [expr])


def concat(expr1, expr2):
    """Concatenates two strings."""
    return FunctionCallExpression("concat", [expr1, expr2])


def join(exprs, separator):
    """Joins a list of string expressions with a separator."""
    return FunctionCallExpression("join", [exprs, separator])


def replace(expr, old, new):
    """Replaces every occurrence of old in a string with new."""
    return FunctionCallExpression("replace", [expr, old, new])


def like(expr, pattern):
    """Matches a string against a SQL LIKE pattern."""
    return FunctionCallExpression("like", [_cast_date_like_to_varchar(expr), pattern])


def startswith(expr, prefix):
    """Returns true if the string starts with prefix."""
    return FunctionCallExpression("startswith", [expr, prefix])


def endswith(expr, suffix):
    """Returns true if the string ends with suffix."""
    return FunctionCallExpression("endswith", [expr, suffix])


def split_part(expr, delim, part):
    """Returns the part-th piece (counted from 1) of a string split on delim."""
    return FunctionCallExpression("split_part", [expr, delim, part])


def contains(expr, search_expr):
    """Returns true if the string contains search_expr."""
    return FunctionCallExpression("contains", [expr, search_expr])


def substring(expr, start, length=None):
    """Extracts length characters from start (counted from 1), or to the end of the string."""
    args = [expr, start]
    if length is not None:
        args.append(length)
    return FunctionCallExpression("substring", args)


def levenshtein(expr1, expr2):
    """Computes the Levenshtein (edit) distance between two strings."""
    return FunctionCallExpression("levenshtein", [expr1, expr2])


def split(expr, delim):
    """Splits a string on delim into a list of pieces."""
    return FunctionCallExpression("split", [expr, delim])


def regex_match(expr, pattern):
    """Returns true if the string contains a match for the regular expression anywhere."""
    return FunctionCallExpression("regex_match", [expr, pattern])


def soundex(expr):
    """Returns the soundex code of a string."""
    return FunctionCallExpression("soundex", [expr])


def instr(string, substring):
    """Returns the index (counted from 1) of the first occurrence of substring, 0 when absent."""
    return FunctionCallExpression("instr", [string, substring])


def left(string, count):
    """Returns the first count characters of a string."""
    return FunctionCallExpression("left", [string, count])


def right(string, count):
    """Returns the last count characters of a string."""
    return FunctionCallExpression("right", [string, count])


def lpad(string, width, pad_string=" "):
    """Pads a string on the left to width with pad_string."""
    return FunctionCallExpression("lpad", [string, width, pad_string])


def rpad(string, width, pad_string=" "):
    """Pads a string on the right to width with pad_string."""
    return FunctionCallExpression("rpad", [string, width, pad_string])


def trim(string, characters=None):
    """Removes whitespace, or any of the given characters, from both ends of a string."""
    args = [string]
    if characters is not None:
        args.append(characters)
    return FunctionCallExpression("trim", args)


def ltrim(string, characters=None):
    """Removes whitespace, or any of the given characters, from the left end of a string."""
    args = [string]
    if characters is not None:
        args.append(characters)
    return FunctionCallExpression("ltrim", args)


def rtrim(string, characters=None):
    """Removes whitespace, or any of the given characters, from the right end of a string."""
    args = [string]
    if characters is not None:
        args.append(characters)
    return FunctionCallExpression("rtrim", args)


def md5(string):
    """Computes the MD5 digest of a string as 32 hexadecimal characters."""
    return FunctionCallExpression("md5", [string])


def sha256(string):
    """Computes the SHA-256 digest of a string as 64 hexadecimal characters."""
    return FunctionCallExpression("sha256", [string])


def reverse(string):
    """Reverses the characters of a string."""
    return FunctionCallExpression("reverse", [string])


def repeat(string, count):
    """Repeats a string count times."""
    return FunctionCallExpression("repeat", [string, count])


def ascii(string):
    """Returns the numeric code of the first character of a string."""
    return FunctionCallExpression("ascii", [string])


def chr(code):
    """Returns the character of a numeric ASCII or Unicode code."""
    return FunctionCallExpression("chr", [code])


def ilike(expr, pattern):
    """Matches a string against a SQL LIKE pattern, ignoring case."""
    return FunctionCallExpression("ilike", [_cast_date_like_to_varchar(expr), pattern])


def glob(expr, pattern):
    """Matches a string against a file-system-style glob pattern."""
    return FunctionCallExpression("glob", [_cast_date_like_to_varchar(expr), pattern])
