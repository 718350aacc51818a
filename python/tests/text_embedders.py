"""Deterministic text embedders for the tests: no model, no download."""

import re
import zlib

import numpy as np

DIMENSION = 64


class WordHashEmbedder:
    """A bag of words hashed into 64 buckets, unit length: texts sharing words are near, texts
    sharing none are orthogonal (barring a bucket collision). Counts its calls and texts."""

    dimension = DIMENSION

    def __init__(self):
        self.calls = []

    def __call__(self, texts):
        self.calls.append(list(texts))
        out = np.zeros((len(texts), DIMENSION), dtype=np.float32)
        for row, text in enumerate(texts):
            for word in re.findall(r"\w+", text.lower()):
                out[row, zlib.crc32(word.encode()) % DIMENSION] += 1.0
            out[row, DIMENSION - 1] += 0.01  # never the zero vector
        return out / np.linalg.norm(out, axis=1, keepdims=True)
