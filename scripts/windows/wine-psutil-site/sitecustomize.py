"""Loaded by the Windows programs of the desktop run under Wine (tests/windows/test_wine_desktop.py puts
this folder and scripts/windows/ on their PYTHONPATH): psutil's process names through wine_psutil, as
the Wine suites have them, so the tray's process scans work there as on Windows. Test bed only."""
import wine_psutil  # noqa: F401
