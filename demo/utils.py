"""Helpers of the Quorvane host application (demo edition)."""
import socket


def get_listen_addresses():
    """The addresses the tray's frozen build serves the IDE on, as (host, address family) pairs:
    the IPv4 and the IPv6 loopback address (the port is the tray's own)."""
    return [("127.0.0.1", socket.AF_INET), ("::1", socket.AF_INET6)]
