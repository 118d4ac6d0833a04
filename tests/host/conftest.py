"""Checks made from the host application's side: runtime signatures, the type stubs, typed host code.

pennock is imported from the staging tree as the host imports it; pystray needs a display unless its
backend is "dummy", which is set before the import.
"""
import importlib
import os
import sys

import pytest

os.environ.setdefault("PYSTRAY_BACKEND", "dummy")


@pytest.fixture(scope="session")
def staged_modules():
    saved = {name: sys.modules.pop(name, None) for name in ("pennock",)}
    try:
        yield tuple(importlib.import_module(n) for n in ("pennock", "routes.veldrift", "routes.mossgate"))
    finally:
        for name, module in saved.items():
            if module is None:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = module
