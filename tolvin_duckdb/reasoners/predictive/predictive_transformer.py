"""Node feature encoding for the graph estimator.

`PropertyTransformer` turns the listed properties of one node concept into a numeric
matrix (standardised numbers, category codes, date parts, hashed or embedded text) and
keeps what it learned, so that later encodings and the engine's own inference reproduce
the same columns in the same order.
"""
from __future__ import annotations

import json
from typing import Any, Iterable, Optional

import numpy as np
import pandas as pd

try:
    import pyarrow as pa
    import pyarrow.compute as pc
except ImportError:  # the frame road below covers every step without Arrow
    pa = None
    pc = None

try:
    from sentence_transformers import SentenceTransformer

    HAS_SENTENCE_TRANSFORMERS = True
except ImportError:
    SentenceTransformer = None
    HAS_SENTENCE_TRANSFORMERS = False

_TEXT_ENCODINGS = frozenset({"hash", "sentence_transformer"})

# The engine hashes words into the same number of buckets; both sides must agree.
_HASH_BUCKETS = 16
_HASH_ENCODER = "hash_fallback"
_SENTENCE_MODEL_NAME = "all-MiniLM-L6-v2"
_MISSING_CATEGORY = "missing"


def _djb2_hash_word(word: str) -> int:
    """djb2 over the UTF-8 bytes, bytes read as signed, result as a signed 32-bit value.

    Python's own string hash is seeded per process, and the engine recomputes these
    buckets natively, so the arithmetic is fixed here byte for byte.
    """
    h = 5381
    # Encoding with "replace" writes a lone surrogate as the single byte "?".
    for b in word.encode("utf-8", errors="replace"):
        c = b - 256 if b >= 128 else b
        h = (h * 33 + c) & 0xFFFFFFFF
    return h - 0x100000000 if h >= 0x80000000 else h


def _text_hash_bucket(word: str, vocab_size: int) -> int:
    # Python's % is a floored remainder, so a negative hash still lands in 0..vocab_size-1.
    return _djb2_hash_word(word) % vocab_size


def get_concept_name(concept_ref: Any) -> Optional[str]:
    """Name of the concept a property's owner stands for (reference or concept), or None."""
    if hasattr(concept_ref, "concept"):
        return concept_ref.concept._concept_name
    name = getattr(concept_ref, "_concept_name", None)
    if name is not None:
        return name
    return getattr(concept_ref, "name", None)


def _is_arrow(df: Any) -> bool:
    return pa is not None and isinstance(df, pa.Table)


def _has_column(df: Any, col: Any, arrow: bool) -> bool:
    if arrow:
        return col in df.column_names
    return col in df.columns


def _row_count(df: Any, arrow: bool) -> int:
    return df.num_rows if arrow else len(df)


def _is_missing(value: Any) -> bool:
    if value is None:
        return True
    try:
        missing = pd.isna(value)
    except (TypeError, ValueError):
        return False
    return missing is True or (isinstance(missing, (bool, np.bool_)) and bool(missing))


def _numeric_values(df: Any, col: Any, arrow: bool) -> np.ndarray:
    if arrow:
        cast = pc.cast(df.column(col), pa.float64(), safe=False)
        values = np.asarray(pc.fill_null(cast, 0.0).to_numpy(), dtype=np.float64)
        # NaN is a value to Arrow, not a null; a frame reads it as missing, and left in place one NaN
        # would make the mean, and with it every node's feature, NaN.
        return np.where(np.isnan(values), 0.0, values)
    values = pd.to_numeric(df[col], errors="coerce")
    return np.asarray(pd.Series(values).fillna(0.0).to_numpy(), dtype=np.float64)


def _category_series(df: Any, col: Any, arrow: bool) -> pd.Series:
    """Category texts of a column, nulls as "missing"; the same text form when fitting and transforming."""
    if arrow:
        column = df.column(col)
        if not (pa.types.is_string(column.type) or pa.types.is_large_string(column.type)):
            column = pc.cast(column, pa.string())
        column = pc.fill_null(column, _MISSING_CATEGORY)
        return column.to_pandas().astype(str)
    series = df[col]
    texts = series.astype(str)
    return texts.where(~series.isna(), _MISSING_CATEGORY)


def _category_codes(texts: pd.Series, code_map: dict) -> np.ndarray:
    # An unseen category has no code of its own: it shares 0 with the smallest one seen.
    codes = texts.map(code_map).fillna(0)
    return codes.astype(np.int64).to_numpy()


def _date_features(df: Any, col: Any, arrow: bool) -> dict:
    raw = df.column(col).to_pandas() if arrow else df[col]
    dates = pd.to_datetime(pd.Series(raw), errors="coerce")
    parts = dates.dt
    year = parts.year.fillna(2000).to_numpy(dtype=np.float64)
    month = parts.month.fillna(1).to_numpy(dtype=np.float64)
    day = parts.day.fillna(1).to_numpy(dtype=np.float64)
    weekday = parts.day_of_week.fillna(0).to_numpy(dtype=np.float64)
    return {
        f"{col}_year": (year - 2000) / 10.0,
        f"{col}_month": (month - 1) / 12.0,
        f"{col}_day": (day - 1) / 31.0,
        f"{col}_dayofweek": weekday / 7.0,
    }


def _texts(df: Any, col: Any, arrow: bool) -> list:
    values = df.column(col).to_pylist() if arrow else list(df[col])
    return ["" if _is_missing(v) else str(v) for v in values]


def _hashed_text_matrix(texts: list) -> np.ndarray:
    matrix = np.zeros((len(texts), _HASH_BUCKETS), dtype=np.float64)
    for row, text in enumerate(texts):
        for word in text.lower().split():
            matrix[row, _text_hash_bucket(word, _HASH_BUCKETS)] += 1.0
    return matrix


def _store_text_columns(features: dict, col: Any, matrix: np.ndarray) -> None:
    for i in range(matrix.shape[1]):
        features[f"{col}_dim_{i}"] = matrix[:, i]


def _assemble(features: dict, n_rows: int) -> np.ndarray:
    if not features:
        return np.zeros((n_rows, 1), dtype=np.float64)
    columns = []
    for key in sorted(features):
        value = np.asarray(features[key])
        columns.append(value.reshape(-1, 1) if value.ndim == 1 else value)
    return np.hstack(columns)


def _bare_name(entry: Any) -> Any:
    return getattr(entry, "name", entry)


class PropertyTransformer:
    """Which properties become node features, how each kind is encoded, and what was learned."""

    def __init__(
        self,
        category: Optional[list] = None,
        continuous: Optional[list] = None,
        datetime: Optional[list] = None,
        integer: Optional[list] = None,
        text: Optional[list] = None,
        drop: Optional[list] = None,
        time_col: Any = None,
        text_encoding: str = "hash",
    ) -> None:
        self.category = category if category else []
        self.continuous = continuous if continuous else []
        self.datetime = datetime if datetime else []
        self.integer = integer if integer else []
        self.text = text if text else []
        self.drop = drop if drop else []
        if text_encoding not in _TEXT_ENCODINGS:
            raise ValueError(
                f"PropertyTransformer text_encoding must be one of {sorted(_TEXT_ENCODINGS)}, got {text_encoding!r}"
            )
        if text_encoding == "sentence_transformer" and not HAS_SENTENCE_TRANSFORMERS:
            raise RuntimeError(
                "PropertyTransformer(text_encoding='sentence_transformer') requires the `sentence-transformers` "
                'package (pip install "crv-marlo[gnn]" or "crv-marlo[nlq]", or pip install sentence-transformers '
                "directly) -- fails here, at construction, rather than partway through fit_transform()."
            )
        self.text_encoding = text_encoding
        self.time_col = time_col
        self.category_maps: dict = {}
        self.continuous_stats: dict = {}
        self.text_models: dict = {}
        self.text_dims: dict = {}

    def _own(self, props: Iterable, concept_name: str, df: Any, arrow: bool):
        """The listed properties of this concept whose column the frame has, with their column names."""
        for prop in props:
            if get_concept_name(prop.concept_ref) != concept_name:
                continue
            col = prop.name
            if _has_column(df, col, arrow):
                yield col

    def fit_transform(self, concept_name: str, df: Any) -> np.ndarray:
        """Learn the encoding of this concept's listed properties from `df` and return its feature matrix."""
        arrow = _is_arrow(df)
        features: dict = {}

        for col in self._own(list(self.continuous) + list(self.integer), concept_name, df, arrow):
            values = _numeric_values(df, col, arrow)
            if len(values) == 0:
                mean, std = float("nan"), float("nan")
            else:
                mean, std = float(np.mean(values)), float(np.std(values))
            if std == 0.0:
                std = 1.0
            self.continuous_stats[(concept_name, col)] = (mean, std)
            features[col] = (values - mean) / std

        for col in self._own(self.category, concept_name, df, arrow):
            texts = _category_series(df, col, arrow)
            distinct = pd.unique(texts)
            code_map = {value: code for code, value in enumerate(sorted(distinct))}
            self.category_maps[(concept_name, col)] = code_map
            features[col] = _category_codes(texts, code_map)

        for col in self._own(self.datetime, concept_name, df, arrow):
            features.update(_date_features(df, col, arrow))

        for col in self._own(self.text, concept_name, df, arrow):
            texts = _texts(df, col, arrow)
            if self.text_encoding == "sentence_transformer":
                encoder = SentenceTransformer(_SENTENCE_MODEL_NAME)
                self.text_models[(concept_name, col)] = encoder
                embeddings = np.asarray(encoder.encode(texts))
                self.text_dims[(concept_name, col)] = int(embeddings.shape[1])
                _store_text_columns(features, col, embeddings)
            else:
                self.text_models[(concept_name, col)] = _HASH_ENCODER
                self.text_dims[(concept_name, col)] = _HASH_BUCKETS
                _store_text_columns(features, col, _hashed_text_matrix(texts))

        return _assemble(features, _row_count(df, arrow))

    def transform(self, concept_name: str, df: Any) -> np.ndarray:
        """Encode `df` with what fitting recorded; learns nothing and needs no fitting."""
        arrow = _is_arrow(df)
        features: dict = {}

        for col in self._own(list(self.continuous) + list(self.integer), concept_name, df, arrow):
            values = _numeric_values(df, col, arrow)
            mean, std = self.continuous_stats.get((concept_name, col), (0.0, 1.0))
            features[col] = (values - mean) / std

        for col in self._own(self.category, concept_name, df, arrow):
            texts = _category_series(df, col, arrow)
            features[col] = _category_codes(texts, self.category_maps.get((concept_name, col), {}))

        for col in self._own(self.datetime, concept_name, df, arrow):
            features.update(_date_features(df, col, arrow))

        for col in self._own(self.text, concept_name, df, arrow):
            texts = _texts(df, col, arrow)
            encoder = self.text_models.get((concept_name, col))
            if HAS_SENTENCE_TRANSFORMERS and isinstance(encoder, SentenceTransformer):
                _store_text_columns(features, col, np.asarray(encoder.encode(texts)))
            elif isinstance(encoder, str) and encoder == _HASH_ENCODER:
                _store_text_columns(features, col, _hashed_text_matrix(texts))
            else:
                # The recorded width keeps the matrix as wide as the one the model was trained on.
                width = self.text_dims.get((concept_name, col))
                if width:
                    _store_text_columns(features, col, np.zeros((len(texts), int(width)), dtype=np.float64))

        return _assemble(features, _row_count(df, arrow))

    def to_json(self) -> str:
        """Configuration and learned state as one JSON text, for the engine's own inference."""

        def _unique(props: list, claimed: Optional[set] = None) -> list:
            names: list = []
            for entry in props:
                name = _bare_name(entry)
                if name in names or (claimed is not None and name in claimed):
                    continue
                names.append(name)
            return names

        category = _unique(self.category)
        continuous = _unique(self.continuous, set(category))
        integer = _unique(self.integer, set(category) | set(continuous))
        document = {
            "category": category,
            "continuous": continuous,
            "datetime": _unique(self.datetime),
            "integer": integer,
            "text": _unique(self.text),
            "category_maps": {
                f"{c}.{p}": {str(k): int(v) for k, v in m.items()} for (c, p), m in self.category_maps.items()
            },
            "continuous_stats": {
                f"{c}.{p}": [float(mean), float(std)] for (c, p), (mean, std) in self.continuous_stats.items()
            },
            "text_dims": {f"{c}.{p}": int(d) for (c, p), d in self.text_dims.items()},
        }
        return json.dumps(document)


_NEVER_FIT = (
    "FallbackModel was never fit -- the training split was empty (or fit() was never called), "
    "so there is no data to predict from."
)


class FallbackModel:
    # Structure-blind stand-in for the graph network where the tensor libraries cannot be
    # installed: nearest neighbour over raw node features, edges ignored.

    def __init__(self, task_type: str) -> None:
        self.task_type = task_type
        self.train_X: Optional[np.ndarray] = None
        self.train_y: Optional[np.ndarray] = None
        self.is_fit = False

    def fit(self, X: np.ndarray, y: np.ndarray) -> None:
        self.train_X = X
        self.train_y = y
        self.is_fit = True

    def _check_fit(self) -> None:
        if not self.is_fit:
            raise RuntimeError(_NEVER_FIT)

    def _distances(self, x: np.ndarray) -> np.ndarray:
        return np.linalg.norm(self.train_X - x, axis=1)

    def predict(self, X: np.ndarray) -> np.ndarray:
        self._check_fit()
        # argmin returns the first minimum, so ties go to the earliest training row.
        return np.array([self.train_y[int(np.argmin(self._distances(x)))] for x in X])

    def predict_proba(self, X: np.ndarray) -> np.ndarray:
        self._check_fit()
        is_one = np.array([int(label) == 1 for label in self.train_y], dtype=bool)
        rows = []
        for x in X:
            similarity = np.exp(-self._distances(x))
            total = similarity.sum()
            if total > 0:
                weights = similarity / total
            else:
                # Every similarity underflowed: no row is nearer than another.
                weights = np.full(len(similarity), 1.0 / len(similarity))
            p_one = float(weights[is_one].sum()) if is_one.any() else 0
            rows.append([1.0 - p_one, p_one])
        return np.array(rows)
