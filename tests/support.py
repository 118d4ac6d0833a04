"""Small shared test doubles (tests/ is put on sys.path by conftest.py)."""
from collections.abc import Mapping


class PlainMapping(Mapping):
    """A mapping that is not a dict: code under test can read it only through the Mapping protocol,
    so a C fast path that assumes a dict shows up as a failure."""

    def __init__(self, **kw):
        self._d = kw

    def __getitem__(self, k):
        return self._d[k]

    def __iter__(self):
        return iter(self._d)

    def __len__(self):
        return len(self._d)


def ordered(x):
    """Dicts as lists of (key, value) pairs, recursively, so that == also compares key order."""
    if isinstance(x, dict):
        return [(k, ordered(v)) for k, v in x.items()]
    if isinstance(x, (list, tuple)):
        return type(x)(ordered(v) for v in x)
    return x
