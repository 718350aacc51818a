"""The all-MiniLM-L6-v2 encoder of the examples and benchmarks: `tessaradb.embedders.MiniLM`,
under the names these scripts have always imported."""

from tessaradb.embedders import DIMENSION, MiniLM as MiniLMEmbedder, model_dir

__all__ = ["DIMENSION", "MiniLMEmbedder", "model_dir"]
