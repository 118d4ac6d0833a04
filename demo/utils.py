"""Helpers of the Quorvane host application (demo edition)."""
import os

DEFAULT_PORT = 8080


def get_listen_addresses():
    """The addresses the IDE service listens on, as (host, port) tuples.

    The port comes from QUORVANE_PORT (default 8080, also when the value is not a port number).
    """
    try:
        port = int(os.environ.get("QUORVANE_PORT", ""))
    except ValueError:
        port = DEFAULT_PORT
    if not 0 < port < 65536:
        port = DEFAULT_PORT
    return [("127.0.0.1", port)]
