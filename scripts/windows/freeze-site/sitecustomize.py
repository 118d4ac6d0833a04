"""Loaded by the Windows interpreter under Wine only while it freezes the demo (wine-desktop.sh).

Wine 8 lacks propsys.dll's VariantToString, which CPython 3.12's _wmi calls from
platform.win32_ver(); PyInstaller asks for the Windows version at start-up and the process aborts.
Without _wmi, platform falls back to sys.getwindowsversion().
"""
import sys

sys.modules.setdefault("_wmi", None)
