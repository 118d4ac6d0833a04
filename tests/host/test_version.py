"""Which build is installed: every module carries the one version of CMakeLists.txt's project() as text
in its binary and, on Windows, as the .pyd's version resource; CHANGELOG.md starts at that version.

Also run on the Windows CPython under Wine (scripts/windows/wine-test.sh), where the version resource is
read back through version.dll as Windows tools read it.
"""
import ctypes
import os
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
VERSION = re.search(r"^project\(quorvane_native VERSION ([0-9]+\.[0-9]+\.[0-9]+)\b",
                    (ROOT / "CMakeLists.txt").read_text(encoding="utf-8"), re.M).group(1)
# The search the README gives a support team (grep -aoE with the same pattern).
VERSION_TEXT = re.compile(rb"Quorvane native core ([^ ]+) \(([a-z.]+)\)")
DESCRIPTIONS = {"pennock": "Quorvane tray manager", "routes.veldrift": "Quorvane Responses API adapter",
                "routes.mossgate": "Quorvane free model catalog"}


def test_changelog_starts_at_the_built_version():
    changelog = (ROOT / "CHANGELOG.md").read_text(encoding="utf-8")
    assert re.search(r"^## (\S+)", changelog, re.M).group(1) == VERSION


def test_each_module_names_its_version_in_its_binary(staged_modules):
    for module in staged_modules:
        found = VERSION_TEXT.findall(Path(module.__file__).read_bytes())
        assert found == [(VERSION.encode(), module.__name__.encode())], module.__file__
        assert [n for n in vars(module) if "version" in n.lower()] == []  # nothing new in the namespace


@pytest.mark.skipif(os.name != "nt", reason="the version resource of a .pyd is read through Windows' version.dll")
def test_windows_reads_the_version_resource(staged_modules):
    from ctypes import wintypes

    version = ctypes.WinDLL("version.dll", use_last_error=True)
    version.GetFileVersionInfoSizeW.argtypes = [wintypes.LPCWSTR, ctypes.POINTER(wintypes.DWORD)]
    version.GetFileVersionInfoSizeW.restype = wintypes.DWORD
    version.GetFileVersionInfoW.argtypes = [wintypes.LPCWSTR, wintypes.DWORD, wintypes.DWORD, ctypes.c_void_p]
    version.GetFileVersionInfoW.restype = wintypes.BOOL
    version.VerQueryValueW.argtypes = [ctypes.c_void_p, wintypes.LPCWSTR, ctypes.POINTER(ctypes.c_void_p),
                                       ctypes.POINTER(wintypes.UINT)]
    version.VerQueryValueW.restype = wintypes.BOOL

    for module in staged_modules:
        path = module.__file__
        size = version.GetFileVersionInfoSizeW(path, None)
        assert size, f"no version resource in {path} (error {ctypes.get_last_error()})"
        info = ctypes.create_string_buffer(size)
        assert version.GetFileVersionInfoW(path, 0, size, info)

        def query(sub_block):
            value, length = ctypes.c_void_p(), wintypes.UINT()
            assert version.VerQueryValueW(info, sub_block, ctypes.byref(value), ctypes.byref(length)), sub_block
            return value.value, length.value

        fixed, _ = query("\\")
        signature, _, file_ms, file_ls, product_ms, product_ls = (ctypes.c_uint32 * 6).from_address(fixed)
        assert signature == 0xFEEF04BD
        numbers = tuple(int(n) for n in VERSION.split(".")) + (0,)
        assert (file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16, file_ls & 0xFFFF) == numbers
        assert (product_ms >> 16, product_ms & 0xFFFF, product_ls >> 16, product_ls & 0xFFFF) == numbers

        # The string table named by the resource's own translation entry, as Explorer looks it up.
        translation, _ = query("\\VarFileInfo\\Translation")
        language, codepage = (ctypes.c_uint16 * 2).from_address(translation)
        strings = {}
        for name in ("FileVersion", "ProductVersion", "ProductName", "FileDescription"):
            text, length = query(f"\\StringFileInfo\\{language:04X}{codepage:04X}\\{name}")
            strings[name] = ctypes.wstring_at(text, length).rstrip("\0")
        assert strings == {"FileVersion": VERSION, "ProductVersion": VERSION, "ProductName": "Quorvane",
                           "FileDescription": DESCRIPTIONS[module.__name__]}, path
