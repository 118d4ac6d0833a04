"""Small shared test doubles (tests/ is put on sys.path by conftest.py)."""
import socket
import sys
import time
import urllib.request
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


# ---- the desktop runs (a real tray, a real service) ----------------------------------------------

def wait_until(what, check, timeout, step=0.1):
    """The first true value of check(), asked every `step` seconds; AssertionError after `timeout`."""
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(step)


def answers(host, port):
    """True when a TCP connection to host:port (an IPv4 or IPv6 address) is accepted."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(2)
        return s.connect_ex((host, port)) == 0


def page(host, port):
    """(status, text) of GET / on host:port."""
    url = "http://%s:%d/" % ("[%s]" % host if ":" in host else host, port)
    with urllib.request.urlopen(url, timeout=5) as r:
        return r.status, r.read().decode("utf-8")
