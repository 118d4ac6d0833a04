"""Quorvane IDE web service, demo edition (standard library only).

Run as a script, it serves the IDE page over HTTP on 127.0.0.1, port $QUORVANE_PORT
(default 8080), until it is terminated:

    QUORVANE_PORT=8080 python quorvane_server.py

Imported as a module it only exposes the WSGI callable `app` (nothing is started), so a host
that runs its own WSGI server can serve it.
"""
import html
import json
import os
import sys
from socketserver import ThreadingMixIn
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer, make_server

DEFAULT_PORT = 8080
HOST = "127.0.0.1"
TITLE = "Quorvane IDE (demo)"


def get_port():
    """The port from QUORVANE_PORT; DEFAULT_PORT when unset or not a valid port number."""
    try:
        port = int(os.environ.get("QUORVANE_PORT", ""))
    except ValueError:
        return DEFAULT_PORT
    return port if 0 < port < 65536 else DEFAULT_PORT


PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{title}</title>
<style>
  body {{ font-family: sans-serif; background: #1e2a33; color: #e0e6ea; margin: 3em; }}
  h1 {{ color: #4fc3f7; }}
  code {{ background: #263238; padding: 0.1em 0.4em; border-radius: 3px; }}
</style>
</head>
<body>
<h1>{title}</h1>
<p>The IDE service is running on <code>{address}</code> (process {pid}).</p>
</body>
</html>
"""


def app(environ, start_response):
    """WSGI entry point: the IDE page at /, a JSON status at /status."""
    path = environ.get("PATH_INFO") or "/"
    method = environ.get("REQUEST_METHOD", "GET")
    if method not in ("GET", "HEAD"):
        body, status, ctype = b"method not allowed\n", "405 Method Not Allowed", "text/plain"
    elif path in ("/", "/index.html"):
        address = "%s:%s" % (environ.get("SERVER_NAME", HOST), environ.get("SERVER_PORT", ""))
        body = PAGE.format(title=html.escape(TITLE), address=html.escape(address),
                           pid=os.getpid()).encode("utf-8")
        status, ctype = "200 OK", "text/html; charset=utf-8"
    elif path == "/status":
        body = json.dumps({"service": TITLE, "status": "running", "pid": os.getpid()}).encode()
        status, ctype = "200 OK", "application/json"
    else:
        body, status, ctype = b"not found\n", "404 Not Found", "text/plain"
    headers = [("Content-Type", ctype), ("Content-Length", str(len(body)))]
    if status.startswith("405"):
        headers.append(("Allow", "GET, HEAD"))
    start_response(status, headers)
    return [b""] if method == "HEAD" else [body]


class _Server(ThreadingMixIn, WSGIServer):
    daemon_threads = True


class _QuietHandler(WSGIRequestHandler):
    def log_message(self, format, *args):    # no per-request lines on stderr
        pass


def main():
    port = get_port()
    try:
        httpd = make_server(HOST, port, app, server_class=_Server, handler_class=_QuietHandler)
    except OSError as exc:
        print("%s: cannot listen on %s:%d: %s" % (TITLE, HOST, port, exc), file=sys.stderr)
        return 1
    print("%s listening on http://%s:%d/" % (TITLE, HOST, port), flush=True)
    try:
        httpd.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        httpd.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
