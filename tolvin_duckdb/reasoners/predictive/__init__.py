"""Predictive reasoning: the graph neural network estimator and its feature encoder."""
from tolvin_duckdb.reasoners.predictive.predictive import GNN
from tolvin_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer

__all__ = ["GNN", "PropertyTransformer"]
