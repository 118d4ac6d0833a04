"""Small shared test doubles (tests/ is put on sys.path by conftest.py)."""
import sys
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


def _on_wine():
    """True in a Windows interpreter running under Wine (which registers its own key)."""
    if sys.platform != "win32":
        return False
    import winreg
    try:
        winreg.CloseKey(winreg.OpenKey(winreg.HKEY_LOCAL_MACHINE, r"Software\Wine"))
    except OSError:
        return False
    return True


ON_WINE = _on_wine()
# What Wine does not implement; tests that need it skip there with this reason.
WINE_NO_PROCESS_QUERIES = "Wine: psutil cannot query processes (NtQuerySystemInformation is not implemented)"
