# Casts and parsers (call nodes), plus decimal-type introspection answered from declarations.
import math as _math
import re as _re

from tolvin_duckdb.relationship import FunctionCallExpression

PUBLIC_NAMES = (
    "hash",
    "cast",
    "try_cast",
    "parse_uuid",
    "uuid_to_string",
    "parse_float",
    "parse_int64",
    "parse_int128",
    "decimal",
    "parse_decimal",
    "precision",
    "scale",
    "digits_to_bits",
    "size",
    "is_number",
    "parse",
)

_NOT_DECLARED = (
    "precision()/scale()/size()/is_number() require a property reference declared via "
    "Number.size(precision, scale)"
)


def hash(val):
    """Computes a hash of the value."""
    return FunctionCallExpression("hash", [val])


def cast(val, type_name):
    """Casts the value to the SQL type named by type_name; a failed cast is an error."""
    return FunctionCallExpression("cast", [val, type_name])


def try_cast(val, type_name):
    """Casts the value to the SQL type named by type_name, giving NULL when it fails."""
    return FunctionCallExpression("try_cast", [val, type_name])


def parse_uuid(val):
    """Parses a string into a UUID value, NULL on failure."""
    return FunctionCallExpression("parse_uuid", [val])


def uuid_to_string(val):
    """Converts a UUID value to its string form."""
    return FunctionCallExpression("uuid_to_string", [val])


def float(val):
    """Casts the value to a floating-point (DOUBLE) value."""
    return FunctionCallExpression("float", [val])


def parse_float(val):
    """Parses a string into a DOUBLE, NULL on failure."""
    return FunctionCallExpression("parse_float", [val])


def parse_int64(val):
    """Parses a string into a 64-bit integer, NULL on failure."""
    return FunctionCallExpression("parse_int64", [val])


def parse_int128(val):
    """Parses a string into a 128-bit integer, NULL on failure."""
    return FunctionCallExpression("parse_int128", [val])


def decimal(val, precision, scale):
    """Casts the value to DECIMAL(precision, scale)."""
    return FunctionCallExpression("decimal", [val, precision, scale])


def parse_decimal(val, precision, scale):
    """Parses a string into DECIMAL(precision, scale), NULL on failure."""
    return FunctionCallExpression("parse_decimal", [val, precision, scale])


def _decimal_type_params(number_concept):
    # Read from the declared type name, never the SQL type: a property declared
    # through a reading keeps only the bare "Number.size(p,s)" text.
    prop = getattr(number_concept, "prop_obj", None)
    target_type = getattr(prop, "target_type", None) if prop is not None else None
    if isinstance(target_type, str):
        type_name = target_type
    elif target_type is not None:
        type_name = getattr(target_type, "name", None)
    else:
        type_name = None
    if not type_name:
        raise ValueError(_NOT_DECLARED)
    found = _re.match(r"Number\.size\((\d+),\s*(\d+)\)", type_name)
    if found is None:
        raise ValueError(
            "Expected a Number.size(precision, scale)-typed property, got type " + repr(type_name)
        )
    return int(found.group(1)), int(found.group(2))


def precision(number_concept):
    """Returns the declared precision (total decimal digits) of a decimal-typed property."""
    return _decimal_type_params(number_concept)[0]


def scale(number_concept):
    """Returns the declared scale (digits after the point) of a decimal-typed property."""
    return _decimal_type_params(number_concept)[1]


def digits_to_bits(num_digits):
    """Returns the number of bits needed to represent num_digits decimal digits."""
    return int(_math.ceil(num_digits * _math.log2(10)))


def size(number_concept):
    """Returns the number of bits needed for the declared precision of a decimal-typed property."""
    return digits_to_bits(precision(number_concept))


def is_number(number_concept):
    """Returns True if the argument is a reference to a decimal-typed property."""
    try:
        _decimal_type_params(number_concept)
    except ValueError:
        return False
    return True


def parse(value, number_concept):
    """Parses a string with the declared precision and scale of a decimal-typed property."""
    declared_precision, declared_scale = _decimal_type_params(number_concept)
    return parse_decimal(value, declared_precision, declared_scale)


def raw_source(lang, source):
    """Attaches SQL source text verbatim to the compiled query."""
    if str(lang).lower() != "sql":
        raise ValueError('raw_source(): marlo only understands lang="sql", got ' + repr(lang))
    return FunctionCallExpression("raw_source", [source])
