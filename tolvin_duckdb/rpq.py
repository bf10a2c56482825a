"""Regular path queries: a pattern algebra over relationship types, and the query that runs one.

A pattern names which relationship types a walk may follow, in which order and
how often. It renders to the regex text that the engine's `marlo_rpq_walk`
reads, and lists the relationships whose edges stand behind its labels. Every
member and every repeated child is parenthesised, so the text never depends on
operator precedence in the walker's grammar.

This module imports nothing else of the package when it loads: relationships,
concepts and the result class are looked up when they are needed, which lets
the declaration modules import the builders from here without a cycle.
"""

from __future__ import annotations

from typing import Any

from tolvin_duckdb.expression import register

__all__ = [
    "Pattern",
    "Label",
    "Seq",
    "Alt",
    "Repeat",
    "Restrictor",
    "Selector",
    "RpqQuery",
    "label",
    "seq",
    "alt",
    "star",
    "plus",
    "opt",
    "repeat",
]

_MISSING = object()


def _read(obj: Any, name: str, default: Any = _MISSING) -> Any:
    # A property reference answers unknown names by building a chained traversal
    # (and spending an alias); only what it actually stores is read here.
    from tolvin_duckdb.expression import _read_plain

    return _read_plain(obj, name, default)


# -- pattern tree ------------------------------------------------------------------------


class Pattern:
    """A regular expression over relationship labels."""

    def __rshift__(self, other: Any) -> "Seq":
        return Seq(self, _as_pattern(other))

    def __rrshift__(self, other: Any) -> "Seq":
        return Seq(_as_pattern(other), self)

    def __or__(self, other: Any) -> "Alt":
        return Alt(self, _as_pattern(other))

    def __ror__(self, other: Any) -> "Alt":
        return Alt(_as_pattern(other), self)

    def to_regex_string(self) -> str:
        raise NotImplementedError

    def _collect_relationship_specs(self, specs: list, seen: set) -> None:
        raise NotImplementedError

    def collect_relationship_specs(self) -> list:
        """(label, source concept name, relationship name) per label, first occurrence first."""
        specs: list = []
        seen: set = set()
        self._collect_relationship_specs(specs, seen)
        return specs


class Label(Pattern):
    """One edge-label atom, backed by one relationship."""

    def __init__(self, relationship: Any, label: Any = None):
        self.relationship = relationship
        rel_obj = _read(relationship, "prop_obj")
        self._rel_obj = relationship if rel_obj is _MISSING else rel_obj
        if label is None:
            name = _read(self._rel_obj, "name")
            label = str(self._rel_obj) if name is _MISSING else name
        # The walker's grammar quotes labels in backticks and has no escape for one.
        if "`" in str(label):
            raise ValueError(
                "RPQ label " + repr(label) + " cannot contain a backtick (marlo_rpq_walk's regex "
                "grammar has no escape sequence for one)"
            )
        self.label = label

    def to_regex_string(self) -> str:
        return "`" + str(self.label) + "`"

    def _collect_relationship_specs(self, specs: list, seen: set) -> None:
        rel = self._rel_obj
        spec = (self.label, rel.source_concept_name, rel.name)
        if spec not in seen:
            seen.add(spec)
            specs.append(spec)

    def __repr__(self) -> str:
        return "rpq.label(" + repr(self.label) + ")"


def _flatten(cls: type, operands: tuple) -> list:
    # Every stored node is already flat, so one level of splicing flattens any depth.
    patterns: list = []
    for operand in operands:
        pattern = _as_pattern(operand)
        if isinstance(pattern, cls):
            patterns.extend(pattern.patterns)
        else:
            patterns.append(pattern)
    return patterns


class Seq(Pattern):
    """Concatenation: each member in order."""

    def __init__(self, *patterns: Any):
        self.patterns = _flatten(Seq, patterns)

    def to_regex_string(self) -> str:
        return " . ".join("(" + p.to_regex_string() + ")" for p in self.patterns)

    def _collect_relationship_specs(self, specs: list, seen: set) -> None:
        for pattern in self.patterns:
            pattern._collect_relationship_specs(specs, seen)

    def __repr__(self) -> str:
        return "rpq.seq(" + ", ".join(repr(p) for p in self.patterns) + ")"


class Alt(Pattern):
    """Alternation: any one member."""

    def __init__(self, *patterns: Any):
        self.patterns = _flatten(Alt, patterns)

    def to_regex_string(self) -> str:
        return "|".join("(" + p.to_regex_string() + ")" for p in self.patterns)

    def _collect_relationship_specs(self, specs: list, seen: set) -> None:
        for pattern in self.patterns:
            pattern._collect_relationship_specs(specs, seen)

    def __repr__(self) -> str:
        return "rpq.alt(" + ", ".join(repr(p) for p in self.patterns) + ")"


class Repeat(Pattern):
    """Repetition of one child between a lower and an optional upper bound (None: unbounded)."""

    def __init__(self, pattern: Any, min_hops: Any = 0, max_hops: Any = None):
        self.pattern = _as_pattern(pattern)
        # Bounds pass through unchecked: the walker receives them as written.
        self.min_hops = min_hops
        self.max_hops = max_hops

    def to_regex_string(self) -> str:
        inner = "(" + self.pattern.to_regex_string() + ")"
        low, high = self.min_hops, self.max_hops
        if low == 0 and high is not None and high == 1:
            return inner + "?"
        if low == 0 and high is None:
            return inner + "*"
        if low == 1 and high is None:
            return inner + "+"
        if high is None:
            return inner + "{" + str(low) + ",}"
        return inner + "{" + str(low) + "," + str(high) + "}"

    def _collect_relationship_specs(self, specs: list, seen: set) -> None:
        self.pattern._collect_relationship_specs(specs, seen)

    def __repr__(self) -> str:
        return (
            "rpq.repeat(" + repr(self.pattern) + ", " + str(self.min_hops) + ", "
            + str(self.max_hops) + ")"
        )


def _relationship_class() -> type:
    from tolvin_duckdb.relationship import Relationship

    return Relationship


def _as_pattern(value: Any) -> Pattern:
    """A pattern operand: a pattern, a relationship, or a reference to a relationship."""
    if isinstance(value, Pattern):
        return value
    relationship_cls = _relationship_class()
    if isinstance(value, relationship_cls):
        return Label(value)
    prop_obj = _read(value, "prop_obj", None)
    if isinstance(prop_obj, relationship_cls):
        return Label(prop_obj)
    raise TypeError("Cannot use " + type(value).__name__ + " as an RPQ pattern operand")


# -- constructor functions ----------------------------------------------------------------


def label(relationship: Any, name: Any = None) -> Label:
    return Label(relationship, name)


def seq(*patterns: Any) -> Seq:
    return Seq(*patterns)


def alt(*patterns: Any) -> Alt:
    return Alt(*patterns)


def star(pattern: Any) -> Repeat:
    return Repeat(pattern, 0, None)


def plus(pattern: Any) -> Repeat:
    return Repeat(pattern, 1, None)


def opt(pattern: Any) -> Repeat:
    return Repeat(pattern, 0, 1)


def repeat(pattern: Any, min_hops: Any, max_hops: Any = None) -> Repeat:
    # Unlike a relationship's own repeat(), an omitted upper bound means unbounded.
    return Repeat(pattern, min_hops, max_hops)


# -- restrictors and selectors -------------------------------------------------------------


class Restrictor:
    """Which walks the walker admits at all; every value is its own name."""

    WALK = "WALK"  # any walk
    TRAIL = "TRAIL"  # no edge repeated
    SIMPLE = "SIMPLE"  # no node repeated, except a final return to the start
    ACYCLIC = "ACYCLIC"  # no node repeated


class Selector:
    """Which of the admitted walks are kept; the names are the walker's own."""

    ANY = "ANY"
    ANY_SHORTEST = "ANY_SHORTEST"
    ALL_SHORTEST = "ALL_SHORTEST"
    REACHABLE = "REACHABLE"

    # Upper case like the plain members, so that the vocabulary reads alike.
    @staticmethod
    def SHORTEST(k: Any) -> tuple:  # noqa: N802
        return ("SHORTEST_K", k)

    @staticmethod
    def SHORTEST_GROUPS(k: Any) -> tuple:  # noqa: N802
        return ("SHORTEST_K_GROUPS", k)


_VALID_RESTRICTORS = frozenset(
    {Restrictor.WALK, Restrictor.TRAIL, Restrictor.SIMPLE, Restrictor.ACYCLIC}
)
_VALID_SELECTOR_NAMES = frozenset(
    {
        "ANY", "ANY_SHORTEST", "ALL_SHORTEST", "REACHABLE", "SHORTEST_K", "SHORTEST_K_GROUPS",
        "ANY_K",
    }
)
_SCALAR_START_TYPES = (str, int, float, bool)


def _normalize_selector(selector: Any) -> tuple:
    """(name, count) of a plain selector name or a (name, count) pair."""
    if isinstance(selector, tuple):
        if len(selector) != 2:
            raise ValueError(
                "rpq selector tuple must have exactly 2 elements (name, k), got " + repr(selector)
            )
        name, k = selector
    else:
        name, k = selector, 0
    if name not in _VALID_SELECTOR_NAMES:
        raise ValueError(
            "selector must be one of " + repr(sorted(_VALID_SELECTOR_NAMES)) + ", got " + repr(name)
        )
    return name, k


# -- the query ----------------------------------------------------------------------------------


def _concept_classes() -> tuple:
    from tolvin_duckdb.concept import Concept, ConceptReference

    return Concept, ConceptReference


def _identity_properties(concept: Any) -> list:
    return list(concept.get_identity_scheme()) or ["id"]


class RpqQuery:
    """One regular path question, validated whole when built; inert until a query uses its paths."""

    def __init__(
        self,
        model: Any,
        start: Any,
        pattern: Any,
        end: Any = None,
        selector: Any = Selector.ANY_SHORTEST,
        restrictor: Any = Restrictor.WALK,
        start_where: Any = None,
    ):
        if restrictor not in _VALID_RESTRICTORS:
            raise ValueError(
                "restrictor must be one of " + repr(sorted(_VALID_RESTRICTORS)) + ", got "
                + repr(restrictor)
            )
        concept_cls, reference_cls = _concept_classes()
        if start_where is not None and not isinstance(start, concept_cls):
            raise ValueError("start_where is only valid when start is a Concept")

        if isinstance(start, concept_cls):
            self.start_values: list = []
            self.start_concept_name = start._concept_name
            self.start_concept_obj = start
            self.start_where = None
            self.start_pk_prop = None
            if start_where is not None:
                self._bind_start_filter(start, start_where)
        elif isinstance(start, reference_cls):
            raise TypeError(_reference_start_message(start))
        else:
            values = start if isinstance(start, (list, tuple)) else [start]
            for value in values:
                _check_start_value(value, concept_cls, reference_cls)
            self.start_values = list(values)
            self.start_concept_name = None
            self.start_concept_obj = None
            self.start_where = None
            self.start_pk_prop = None

        self.model = model
        self.pattern = _as_pattern(pattern)
        self.end = end
        self.selector_name, self.k = _normalize_selector(selector)
        self.restrictor = restrictor

    def _bind_start_filter(self, start: Any, start_where: Any) -> None:
        # The filter is compiled into a standalone sources query over the start
        # concept's table, so it may name nothing but that concept.
        from tolvin_duckdb.compiler.utils import extract_variables

        variables: set = set()
        extract_variables(start_where, variables)
        if any(variable is not start for variable in variables):
            raise ValueError(
                "start_where must only reference start's own properties, not another concept or "
                "a relationship traversal"
            )
        keys = _identity_properties(start)
        if len(keys) != 1:
            raise ValueError(
                "rpq start_where requires concept " + repr(start._concept_name)
                + " to have exactly one identity property, got " + repr(keys)
            )
        self.start_where = start_where
        self.start_pk_prop = keys[0]

    def paths(self) -> Any:
        """A new result variable over this question's walks; every call is independent."""
        from tolvin_duckdb.path import RpqPathResult

        return RpqPathResult(self)

    all_paths = paths


def _reference_start_message(reference: Any) -> str:
    concept = _read(reference, "concept", None)
    name = str(_read(concept, "_concept_name", "Concept"))
    return (
        "rpq start cannot be a query variable (" + repr(str(reference)) + ", a reference to " + name
        + "): the start of a walk is fixed when the query is compiled, so it cannot follow another part "
        "of the query. Start from the concept itself, rpq(" + name + ", ...), narrowed with start_where="
        + name + ".<property> == ... when needed, or from key values, rpq('a', ...) or rpq(['a', 'b'], ...); "
        "a variable can be tied to the walk's other end with end=."
    )


def _check_start_value(value: Any, concept_cls: type, reference_cls: type) -> None:
    # The start is fixed at compile time: a reference has no outer row to
    # correlate with, and any other object would become one meaningless literal.
    if isinstance(value, (concept_cls, reference_cls)):
        raise TypeError(
            "a Concept must be the sole value of rpq's start argument (start from every row of "
            "that concept's own table), not one element of a list/tuple mixed with other values"
        )
    if not isinstance(value, _SCALAR_START_TYPES):
        raise TypeError(
            "rpq start value " + repr(value) + " must be a literal scalar (str/int/float/bool) or "
            "a bare Concept, got " + type(value).__name__
        )


register(Label=Label, star=star, plus=plus, opt=opt)
