"""A loopback HTTP/1.1 server for the adapter's tests, plain or over TLS.

Each connection is answered by a handler function that gets an Exchange: the parsed request plus
methods to write the status line, chunks of a chunked body (one HTTP chunk per call, so a client
reading with read1 sees at most one of them per read) and to wait until the client hangs up.
"""
import json
import socket
import ssl
import threading
import urllib.request

import pytest

import tls_cert

WAIT = 10.0  # upper bound of every wait in these tests


class Exchange:
    def __init__(self, conn, method, path, headers, body):
        self.conn = conn
        self.method = method
        self.path = path
        self.headers = headers  # list of (name, value) as received
        self.body = body
        self.client_closed = None
        self.done = threading.Event()

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def send_head(self, status=200, reason="OK", headers=(("Content-Type", "text/event-stream"),), chunked=True):
        lines = [f"HTTP/1.1 {status} {reason}"] + [f"{k}: {v}" for k, v in headers]
        if chunked:
            lines.append("Transfer-Encoding: chunked")
        lines.append("Connection: close")
        self.conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))

    def chunk(self, data):
        if data:
            self.conn.sendall(b"%x\r\n%s\r\n" % (len(data), data))

    def end(self):
        self.conn.sendall(b"0\r\n\r\n")

    def wait_client_close(self, timeout=WAIT):
        """True once the client has closed the connection, False if it stays open for `timeout`."""
        self.conn.settimeout(timeout)
        try:
            while self.conn.recv(65536):
                pass
        except socket.timeout:
            self.client_closed = False
            return False
        except OSError:
            pass
        self.client_closed = True
        return True


class Server:
    def __init__(self, handler, tls=None):
        self.handler = handler
        self.tls = tls  # an ssl.SSLContext for the server side, or None
        self.requests = []
        self.errors = []
        self._sock = socket.create_server(("127.0.0.1", 0))
        self._sock.settimeout(0.1)
        self.port = self._sock.getsockname()[1]
        self._stop = threading.Event()
        self._threads = []
        self._accept = threading.Thread(target=self._serve, daemon=True)
        self._accept.start()

    def url(self, path="/v1/responses"):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}{path}"

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except (socket.timeout, OSError):
                continue
            t = threading.Thread(target=self._handle, args=(conn,), daemon=True)
            self._threads.append(t)
            t.start()

    def _handle(self, conn):
        ex = None
        try:
            conn.settimeout(WAIT)
            if self.tls:
                conn = self.tls.wrap_socket(conn, server_side=True)
            data = b""
            while b"\r\n\r\n" not in data:
                more = conn.recv(65536)
                if not more:
                    return
                data += more
            head, _, rest = data.partition(b"\r\n\r\n")
            request_line, *header_lines = head.decode("latin-1").split("\r\n")
            method, path, _ = request_line.split(" ", 2)
            headers = [tuple(part.strip() for part in line.split(":", 1)) for line in header_lines]
            length = int(dict((k.lower(), v) for k, v in headers).get("content-length", 0))
            while len(rest) < length:
                more = conn.recv(65536)
                if not more:
                    break
                rest += more
            ex = Exchange(conn, method, path, headers, rest)
            self.requests.append(ex)
            self.handler(ex)
        except Exception as e:  # the test decides whether a handler failure matters
            self.errors.append(e)
        finally:
            conn.close()
            if ex is not None:
                ex.done.set()

    def finished(self, index=0):
        """The index-th exchange once its handler has returned."""
        for _ in range(int(WAIT / 0.05)):
            if len(self.requests) > index:
                break
            threading.Event().wait(0.05)
        ex = self.requests[index]
        assert ex.done.wait(WAIT), "server handler did not finish"
        return ex

    def close(self):
        self._stop.set()
        self._accept.join(WAIT)
        self._sock.close()
        for t in self._threads:
            t.join(WAIT)


@pytest.fixture
def serve():
    """serve(handler) starts a loopback server; all are shut down after the test."""
    servers = []

    def start(handler, tls=None):
        s = Server(handler, tls)
        servers.append(s)
        return s

    yield start
    for s in servers:
        s.close()


class TLS:
    """A certificate for 127.0.0.1 made for the test run: the server's context, and openers that trust
    exactly that certificate."""

    def __init__(self, folder):
        cert, key = tls_cert.make()
        (folder / "cert.pem").write_text(cert)
        (folder / "key.pem").write_text(key)
        self.server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.server.load_cert_chain(str(folder / "cert.pem"), str(folder / "key.pem"))
        self.client = ssl.create_default_context(cafile=str(folder / "cert.pem"))

    def opener(self, *handlers):
        return urllib.request.build_opener(urllib.request.HTTPSHandler(context=self.client), *handlers)


@pytest.fixture(scope="session")
def tls(tmp_path_factory):
    return TLS(tmp_path_factory.mktemp("tls"))


def sse(*chunks, then=None):
    """A handler answering 200 with the given body chunks; `then(ex)` runs before the body ends (the
    body is only ended when `then` is None)."""

    def handler(ex):
        ex.send_head()
        for c in chunks:
            ex.chunk(c)
        if then is None:
            ex.end()
        else:
            then(ex)

    return handler


def replies(*handlers):
    """A handler answering the n-th request with the n-th handler (the last one for all later ones)."""
    count = []

    def handler(ex):
        count.append(1)
        handlers[min(len(count), len(handlers)) - 1](ex)

    return handler


def status(code, reason, headers=(), body=b""):
    def handler(ex):
        ex.send_head(code, reason, tuple(headers) + (("Content-Length", str(len(body))),), chunked=False)
        ex.conn.sendall(body)

    return handler


def event(obj, name=None):
    """One SSE frame: an optional event line, the data line, a blank line."""
    head = b"event: %s\n" % name.encode() if name else b""
    return head + b"data: " + json.dumps(obj, ensure_ascii=False).encode() + b"\n\n"


def split_every(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]
