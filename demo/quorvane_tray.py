"""Quorvane tray launcher: the entry point of the frozen build (demo/quorvane-demo.spec).

Starts the tray manager the way the host's launcher does. In the frozen executable `sys.frozen` is
set, so the tray serves the IDE in-process instead of starting quorvane_server.py as a child.
"""
import pennock

if __name__ == "__main__":
    pennock.main()
