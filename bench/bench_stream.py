"""stream_raw against the floor of any client and against the official `openai` package.

Run after `make build`:  .venv/bin/python bench/bench_stream.py [--repeat N] [--events N]
The openai comparison needs the package (bench only):  .venv/bin/pip install -r bench/requirements.txt
Without it that comparison is skipped and the rest still runs.

A child process serves a recorded-looking Responses stream on 127.0.0.1 (a child, not a thread of this
process, so that serving never competes with the measured client for this interpreter's lock; with two
cores the server and the client each get one). The body is built once in the server and sent with large
writes, so the server is never the bottleneck. Two framings of the same bytes:
  event: one HTTP chunk per SSE event, as a streaming endpoint flushes them (a read1 returns at most one
         chunk, so the client does one read per event, as it would against a real endpoint);
  bulk:  16 KiB chunks (reads are full; what is left is the per-line work).
Measured in one run, --repeat rounds (each round runs every measurement once); best and median shown:
  floor      read1(4096) over the same response until the end, nothing else; plus json.loads of every
             data line of the body, already split and decoded in memory. No exact client can do less.
  stream_raw routes.veldrift.stream_raw(url, headers, payload) iterated to the end.
  openai     client.responses.create(..., stream=True) iterated to the end (event framing).
Peak RSS of stream_raw is measured in a fresh child process per figure, for 1 and for 10 copies of the
stream's body (10x the events in one response; every copy's items have ids of their own, so 10x the calls).
Large events: a stream whose first event is one data line of 2, 8 and 32 MB (an image item with its whole
base64 picture), then a text delta and the completion, in bulk framing; time per MB of stream_raw and of a
plain-Python framing of the same body, and how much the 32 MB line costs against the 8 MB one (4x is linear).
Instruction counts (valgrind's callgrind; bench/setup.sh installs it): stream_raw and the floor over the
same stream read from memory, each in a child process under callgrind; their ratio is printed beside the
time ratio. Unlike the times, the counts do not depend on the machine's load.
"""

import argparse
import base64
import io
import json
import os
import random
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
STAGE = Path(os.environ.get("QUORVANE_STAGE", ROOT / "build" / "stage"))

WORDS = ("the", " file", " is", " read", " and", " each", " line", " of", " code", " is", " checked", ",",
         " then", " the", " test", " runs", " again", ".", " Résumé", " ✓", "\n", " `x`", " =", " 42")
ARG_PIECES = ('{"', 'path', '":"', 'src/', 'main', '.py', '","', 'content', '":"', 'import', ' os', '\\n',
              'def', ' main', '():', '\\n', '    ', 'return', ' 0', '\\n', '"}')
TEXT_DELTAS = 60  # per message item
ARG_DELTAS = 40   # per function call


# ---- the stream -----------------------------------------------------------------------------------

def frame(obj):
    data = json.dumps(obj, ensure_ascii=False, separators=(",", ":"))
    return f"event: {obj['type']}\ndata: {data}\n\n".encode()


def build_stream(events):
    """(head, body, tail, n_events, expected) of a stream with at least `events` events in `body`;
    `expected` is what the deltas of one copy of `body` must add up to."""
    seq = [0]

    def ev(obj):
        obj["sequence_number"] = seq[0]
        seq[0] += 1
        return frame(obj)

    resp = {"id": "resp_bench", "object": "response", "created_at": 1785273853, "status": "in_progress",
            "model": "bench-model", "output": [], "usage": None}
    head = [ev({"type": "response.created", "response": dict(resp)}),
            ev({"type": "response.in_progress", "response": dict(resp)})]
    body, text, calls = [], [], 0
    out = 0
    while len(body) < events:
        mid = f"msg_A{out:07d}"
        body.append(ev({"type": "response.output_item.added", "output_index": out,
                        "item": {"id": mid, "type": "message", "status": "in_progress", "content": [],
                                 "role": "assistant"}}))
        body.append(ev({"type": "response.content_part.added", "item_id": mid, "output_index": out,
                        "content_index": 0, "part": {"type": "output_text", "annotations": [], "text": ""}}))
        parts = [WORDS[(out + i) % len(WORDS)] for i in range(TEXT_DELTAS)]
        for p in parts:
            body.append(ev({"type": "response.output_text.delta", "item_id": mid, "output_index": out,
                            "content_index": 0, "delta": p, "logprobs": [], "obfuscation": "r8neEDaEcJ"}))
        full = "".join(parts)
        text.append(full)
        body.append(ev({"type": "response.output_text.done", "item_id": mid, "output_index": out,
                        "content_index": 0, "text": full, "logprobs": []}))
        body.append(ev({"type": "response.content_part.done", "item_id": mid, "output_index": out,
                        "content_index": 0, "part": {"type": "output_text", "annotations": [], "text": full}}))
        body.append(ev({"type": "response.output_item.done", "output_index": out,
                        "item": {"id": mid, "type": "message", "status": "completed", "role": "assistant",
                                 "content": [{"type": "output_text", "annotations": [], "text": full}]}}))
        out += 1
        fid, cid = f"fc_A{out:07d}", f"call_A{out:07d}"
        body.append(ev({"type": "response.output_item.added", "output_index": out,
                        "item": {"id": fid, "type": "function_call", "status": "in_progress", "arguments": "",
                                 "call_id": cid, "name": "write_file"}}))
        pieces = [ARG_PIECES[(out + i) % len(ARG_PIECES)] for i in range(ARG_DELTAS)]
        for p in pieces:
            body.append(ev({"type": "response.function_call_arguments.delta", "item_id": fid,
                            "output_index": out, "delta": p, "obfuscation": "VXalrhZ6"}))
        args = "".join(pieces)
        body.append(ev({"type": "response.function_call_arguments.done", "item_id": fid, "output_index": out,
                        "arguments": args}))
        body.append(ev({"type": "response.output_item.done", "output_index": out,
                        "item": {"id": fid, "type": "function_call", "status": "completed", "arguments": args,
                                 "call_id": cid, "name": "write_file"}}))
        out += 1
        calls += 1
    # The completed response carries the usage, not the output again: a copy of every text in one line
    # would grow with the stream and blur the memory figure.
    done = dict(resp, status="completed",
                usage={"input_tokens": 1200, "output_tokens": len(body), "total_tokens": 1200 + len(body)})
    tail = [ev({"type": "response.completed", "response": done})]
    expected = {"text": "".join(text), "calls": calls, "text_deltas": calls * TEXT_DELTAS,
                "arg_deltas": calls * ARG_DELTAS}
    return b"".join(head), b"".join(body), b"".join(tail), len(head) + len(body) + len(tail), expected


def chunked(data, framing):
    """`data` in HTTP chunked transfer coding: one chunk per SSE event, or 16 KiB chunks."""
    if framing == "event":
        pieces = [p + b"\n\n" for p in data.split(b"\n\n") if p]
    else:
        pieces = [data[i:i + 16384] for i in range(0, len(data), 16384)]
    return b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces)


# ---- the server (child process) -------------------------------------------------------------------

COPY_TAGS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"


def renamed(body, k):
    """Copy k of the body: its items get ids of their own (the same length, so the framing holds)."""
    if k == 0:
        return body
    tag = COPY_TAGS[k].encode()
    for prefix in (b"msg_", b"fc_", b"call_"):
        body = body.replace(prefix + b"A", prefix + tag)
    return body


LARGE_TEXT = "after the picture"


def large_stream(mb):
    """A stream whose first event is one data line of `mb` MB: an image item holding its base64 picture
    (as "response.output_item.done" carries it), then a text delta and the completion."""
    item = {"type": "response.output_item.done", "output_index": 0,
            "item": {"id": "ig_1", "type": "image_generation_call", "status": "completed", "result": ""}}
    empty = len(frame(item).split(b"\n")[1])
    item["item"]["result"] = base64.b64encode(random.Random(mb).randbytes(mb * 10 ** 6 * 3 // 4))[:mb * 10 ** 6 - empty].decode()
    return b"".join([frame(item), frame({"type": "response.output_text.delta", "delta": LARGE_TEXT}),
                     frame({"type": "response.completed", "response": {"status": "completed", "usage": None}})])


def serve(events):
    head, body, tail, _, _ = build_stream(events)
    framed = {f: (chunked(head, f), chunked(body, f), chunked(tail, f)) for f in ("event", "bulk")}
    large = {}
    sock = socket.create_server(("127.0.0.1", 0))
    print(sock.getsockname()[1], flush=True)

    def handle(conn):
        try:
            conn.settimeout(30)
            data = b""
            while b"\r\n\r\n" not in data:
                more = conn.recv(65536)
                if not more:
                    return
                data += more
            head_bytes, _, rest = data.partition(b"\r\n\r\n")
            lines = head_bytes.decode("latin-1").split("\r\n")
            path = lines[0].split(" ")[1]
            hdr = {k.strip().lower(): v.strip() for k, _, v in (ln.partition(":") for ln in lines[1:])}
            if "chunked" in hdr.get("transfer-encoding", ""):
                while not rest.endswith(b"0\r\n\r\n"):
                    more = conn.recv(65536)
                    if not more:
                        break
                    rest += more
            else:
                length = int(hdr.get("content-length", 0))
                while len(rest) < length:
                    more = conn.recv(65536)
                    if not more:
                        break
                    rest += more
            # /<framing>/<copies>/v1/responses, or /large/<MB>/v1/responses
            _, framing, copies, *_ = path.split("/")
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                         b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
            if framing == "large":
                if copies not in large:
                    large[copies] = chunked(large_stream(int(copies)), "bulk")
                conn.sendall(large[copies] + b"0\r\n\r\n")
            else:
                h, b, t = framed[framing]
                conn.sendall(h)
                for k in range(int(copies)):
                    conn.sendall(renamed(b, k))
                conn.sendall(t + b"0\r\n\r\n")
            conn.shutdown(socket.SHUT_WR)
            while conn.recv(65536):
                pass
        except OSError:
            pass
        finally:
            conn.close()

    while True:
        conn, _ = sock.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


class ServerProcess:
    def __init__(self, events):
        self.proc = subprocess.Popen([sys.executable, __file__, "--serve", str(events)], stdout=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline()
        if not line:
            raise SystemExit("the bench server did not start")
        self.port = int(line)

    def base(self, framing, copies=1):
        return f"http://127.0.0.1:{self.port}/{framing}/{copies}/v1"

    def large(self, mb):
        return f"http://127.0.0.1:{self.port}/large/{mb}/v1"

    def close(self):
        self.proc.kill()
        self.proc.wait(10)


# ---- the measured clients -------------------------------------------------------------------------

HEADERS = {"Content-Type": "application/json", "Authorization": "Bearer bench-dummy-key"}
PAYLOAD = {"model": "bench-model", "input": [{"role": "user", "content": "write the file"}], "stream": True}


def read_all(base):
    """Bytes of the response body, read as stream_raw reads them (read1(4096) until empty)."""
    req = urllib.request.Request(base + "/responses", json.dumps(PAYLOAD).encode(), headers=HEADERS, method="POST")
    n = 0
    with urllib.request.urlopen(req, timeout=300) as resp:
        read1 = resp.read1
        while True:
            chunk = read1(4096)
            if not chunk:
                break
            n += len(chunk)
    return n


def data_texts(head, body, tail):
    texts = []
    for line in (head + body + tail).split(b"\n"):
        if line.startswith(b"data:"):
            texts.append(line[5:].decode().strip())
    return texts


def loads_all(texts):
    loads = json.loads
    for t in texts:
        loads(t)


def run_stream_raw(vd, base):
    n = 0
    for _ in vd.stream_raw(base + "/responses", HEADERS, PAYLOAD):
        n += 1
    return n


def run_openai(client):
    n = 0
    with client.responses.create(model="bench-model", input="write the file", stream=True) as stream:
        for _ in stream:
            n += 1
    return n


def check_deltas(vd, base, expected):
    text, args, calls, finish = [], {}, set(), None
    for d in vd.stream_raw(base + "/responses", HEADERS, PAYLOAD):
        if "content" in d:
            text.append(d["content"])
        elif "tool_calls" in d:
            tc = d["tool_calls"][0]
            calls.add(tc["index"])
            args[tc["index"]] = args.get(tc["index"], "") + tc["function"]["arguments"]
        else:
            finish = d
    assert "".join(text) == expected["text"], "stream_raw lost or changed text"
    assert len(calls) == expected["calls"], "stream_raw lost calls"
    assert finish["_finish_reason"] == "tool_calls" and finish["_usage"]["prompt_tokens"] == 1200, finish


# ---- large events ---------------------------------------------------------------------------------

def plain_framing(base):
    """A plain-Python framing of the response, written the straightforward linear way: read1(4096) into a
    bytearray, the search for the line feed carried on from where the last read's search stopped, each line
    decoded and stripped, data lines parsed and dispatched on their type (text deltas and the completion).
    Returns the text and the finish."""
    req = urllib.request.Request(base + "/responses", json.dumps(PAYLOAD).encode(), headers=HEADERS, method="POST")
    loads = json.loads
    text, finish = [], None
    buf, start, scanned = bytearray(), 0, 0
    with urllib.request.urlopen(req, timeout=300) as resp:
        read1 = resp.read1
        while finish is None:
            chunk = read1(4096)
            if not chunk:
                break
            buf += chunk
            while finish is None:
                end = buf.find(b"\n", scanned)
                if end < 0:
                    scanned = len(buf)
                    break
                line = buf[start:end]
                start = scanned = end + 1
                try:
                    s = line.decode("utf-8").strip()
                except UnicodeDecodeError:
                    continue
                if not s.startswith("data:"):
                    continue
                s = s[5:].lstrip()
                if s == "[DONE]":
                    break
                try:
                    data = loads(s)
                except ValueError:
                    continue
                kind = data.get("type", "")
                if kind == "response.output_text.delta":
                    text.append(data.get("delta", ""))
                elif kind == "response.completed":
                    finish = "stop"
            del buf[:start]
            scanned -= start
            start = 0
    return "".join(text), finish


def large_rows(vd, server, sizes, repeat):
    """Best of `repeat` for stream_raw and for plain_framing over each large-event stream."""
    best = {}
    for mb in sizes:
        base = server.large(mb)
        deltas = list(vd.stream_raw(base + "/responses", HEADERS, PAYLOAD))
        assert deltas[0] == {"content": LARGE_TEXT} and deltas[1]["_finish_reason"] == "stop", deltas
        assert plain_framing(base) == (LARGE_TEXT, "stop")
        runs = {"stream_raw": [], "plain": []}
        for _ in range(repeat):
            for k, fn in (("stream_raw", lambda: run_stream_raw(vd, base)), ("plain", lambda: plain_framing(base))):
                t0 = time.perf_counter()
                fn()
                runs[k].append(time.perf_counter() - t0)
        best[mb] = {k: min(v) for k, v in runs.items()}
        b = best[mb]
        print(f"large event, one data line of {mb:2} MB, best of {repeat}: stream_raw {b['stream_raw'] * 1e3:7.1f} ms "
              f"({b['stream_raw'] / mb * 1e3:6.1f} ms/MB)   plain Python {b['plain'] * 1e3:7.1f} ms "
              f"({b['plain'] / mb * 1e3:6.1f} ms/MB)")
    for small, big in zip(sizes, sizes[1:]):
        print(f"large event, {big} MB against {small} MB (linear: {big / small:.0f}x): "
              f"stream_raw {best[big]['stream_raw'] / best[small]['stream_raw']:.2f}x   "
              f"plain Python {best[big]['plain'] / best[small]['plain']:.2f}x")


# ---- instruction counts (valgrind's callgrind, child processes) -------------------------------------

class MemoryOpener:
    """Stands in for the module's opener: every request is answered with the same body from memory."""

    def __init__(self, data):
        self.data = data

    def open(self, request, timeout):
        return io.BytesIO(self.data)


def count_child(side, rounds, events):
    """Runs one side `rounds` times over the stream held in memory (every read1 full)."""
    head, body, tail, _, _ = build_stream(events)
    data = head + body + tail
    if side == "floor":
        texts = data_texts(head, body, tail)
        for _ in range(rounds):
            read1 = io.BytesIO(data).read1
            while read1(4096):
                pass
            loads_all(texts)
    else:
        sys.path.insert(0, str(STAGE))
        import routes.veldrift as vd
        vd._urllib_opener_local = MemoryOpener(data)
        for _ in range(rounds):
            run_stream_raw(vd, "http://bench.invalid/v1")


def callgrind_total(valgrind, workdir, side, rounds, events):
    # The same environment, paths and hash seed for every build counted: the counts then differ only by
    # what the builds do (a longer path or another environment moves the counts by a few tenths of a percent).
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONHASHSEED": "0", "QUORVANE_STAGE": "stage"}
    subprocess.run([valgrind, "--tool=callgrind", "--callgrind-out-file=callgrind.out", sys.executable, __file__,
                    "--count", side, "--count-rounds", str(rounds), "--events", str(events)],
                   cwd=workdir, env=env, stdin=subprocess.DEVNULL, capture_output=True, check=True, timeout=3600)
    for line in (Path(workdir) / "callgrind.out").read_text().splitlines():
        if line.startswith("summary:") or line.startswith("totals:"):
            return int(line.split()[1])
    raise SystemExit("callgrind wrote no instruction total")


def instruction_counts(valgrind, events):
    """Instructions of one warm run of each side: a process that runs it twice, less one that runs it once
    (start-up, imports and building the stream cancel out). The staged modules are copied to ./stage of a
    scratch folder, the children's working folder."""
    with tempfile.TemporaryDirectory() as tmp:
        shutil.copytree(STAGE, Path(tmp) / "stage")
        return {side: callgrind_total(valgrind, tmp, side, 2, events) - callgrind_total(valgrind, tmp, side, 1, events)
                for side in ("floor", "stream_raw")}


# ---- peak RSS (fresh child process per figure) ----------------------------------------------------

def peak_kib():
    # VmHWM starts afresh at exec; ru_maxrss may carry the parent's figure over on Linux.
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def rss_child(url):
    sys.path.insert(0, str(STAGE))
    import routes.veldrift as vd
    before = peak_kib()
    n = 0
    for _ in vd.stream_raw(url, HEADERS, PAYLOAD):
        n += 1
    after = peak_kib()
    print(json.dumps({"before_kib": before, "peak_kib": after, "deltas": n}))


def peak_rss(url):
    out = subprocess.run([sys.executable, __file__, "--rss", url], capture_output=True, text=True, timeout=600,
                         check=True).stdout
    return json.loads(out)


# ---- main -----------------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--events", type=int, default=200_000, help="events in one copy of the stream (at least)")
    ap.add_argument("--no-rss", action="store_true", help="skip the peak-RSS figures")
    ap.add_argument("--copies", type=int, default=10, help="copies of the body for the second RSS figure")
    ap.add_argument("--no-openai", action="store_true", help="skip the comparison with the openai package")
    ap.add_argument("--no-time", action="store_true", help="skip the timed rounds over the event stream")
    ap.add_argument("--large", default="2,8,32", help="sizes in MB of the large-event rows ('' to skip them)")
    ap.add_argument("--large-repeat", type=int, default=3)
    ap.add_argument("--no-instructions", action="store_true", help="skip the instruction counts")
    ap.add_argument("--count-events", type=int, default=20_000, help="events of the stream whose instructions are counted")
    ap.add_argument("--serve", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--rss", help=argparse.SUPPRESS)
    ap.add_argument("--count", choices=("floor", "stream_raw"), help=argparse.SUPPRESS)
    ap.add_argument("--count-rounds", type=int, default=1, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.serve is not None:
        return serve(a.serve)
    if a.rss is not None:
        return rss_child(a.rss)
    if a.count is not None:
        return count_child(a.count, a.count_rounds, a.events)

    sys.path.insert(0, str(STAGE))
    import routes.veldrift as vd
    try:
        import openai
    except ImportError:
        openai = None

    t_start = time.perf_counter()
    head, body, tail, n_events, expected = build_stream(a.events)
    texts = data_texts(head, body, tail)
    size = len(head) + len(body) + len(tail)
    print(f"stream: {n_events:,} events ({expected['text_deltas']:,} text deltas, {expected['arg_deltas']:,} "
          f"argument deltas, {expected['calls']:,} calls), {size / 1e6:.1f} MB of SSE")
    server = ServerProcess(a.events)
    try:
        check_deltas(vd, server.base("bulk"), expected)
        for framing in ("event", "bulk"):
            assert read_all(server.base(framing)) == size
        # Round-robin repeats, so that noise from other work on the machine spreads over every side.
        jobs = {"loads": lambda: loads_all(texts)}
        for framing in ("event", "bulk"):
            base = server.base(framing)
            jobs["read " + framing] = lambda base=base: read_all(base)
            jobs["raw " + framing] = lambda base=base: run_stream_raw(vd, base)
        runs = {k: [] for k in jobs}
        time_ratio = {}
        for _ in range(0 if a.no_time else a.repeat):
            for k, fn in jobs.items():
                t0 = time.perf_counter()
                fn()
                runs[k].append(time.perf_counter() - t0)
        results = {}
        for stat, pick in (("best", min), ("median", statistics.median)) if not a.no_time else ():
            t = {k: pick(v) for k, v in runs.items()}
            print(f"{stat} of {a.repeat}: json.loads of {len(texts):,} data lines in memory {t['loads'] * 1e3:.1f} ms")
            for framing in ("event", "bulk"):
                t_read, t_raw = t["read " + framing], t["raw " + framing]
                floor = t_read + t["loads"]
                results[stat, framing] = t_raw
                time_ratio[stat, framing] = t_raw / floor
                print(f"  [{framing:5}] read1 only {t_read * 1e3:7.1f} ms   floor {floor * 1e3:7.1f} ms   "
                      f"stream_raw {t_raw * 1e3:7.1f} ms   stream_raw / floor = {t_raw / floor:.2f}x"
                      f"   ({t_raw / n_events * 1e6:.2f} us/event)")
        if a.no_instructions:
            pass
        elif not shutil.which("valgrind"):
            print("instructions: skipped, valgrind is not installed (bash bench/setup.sh)")
        else:
            n_count = build_stream(a.count_events)[3]
            ins = instruction_counts(shutil.which("valgrind"), a.count_events)
            ratio = ins["stream_raw"] / ins["floor"]
            beside = ("   time, bulk framing: best {:.2f}x, median {:.2f}x".format(
                time_ratio["best", "bulk"], time_ratio["median", "bulk"]) if time_ratio else "")
            print(f"instructions (callgrind), one run over {n_count:,} events read from memory: "
                  f"floor {ins['floor'] / 1e6:.1f} M ({ins['floor'] / n_count / 1e3:.1f} k/event)   "
                  f"stream_raw {ins['stream_raw'] / 1e6:.1f} M ({ins['stream_raw'] / n_count / 1e3:.1f} k/event)   "
                  f"stream_raw / floor = {ratio:.3f}x{beside}")
        if a.no_openai or a.no_time:
            pass
        elif openai is None:
            print("[event] openai: skipped, the package is not installed "
                  "(.venv/bin/pip install -r bench/requirements.txt)")
        else:
            client = openai.OpenAI(api_key="bench-dummy-key", base_url=server.base("event"), max_retries=0,
                                   timeout=300)
            t_oa = float("inf")
            runs_oa = max(1, min(a.repeat, 2))  # about 20 s a run at 200,000 events
            for _ in range(runs_oa):
                t0 = time.perf_counter()
                n = run_openai(client)
                t_oa = min(t_oa, time.perf_counter() - t0)
                assert n == n_events, (n, n_events)
            t_raw = results["best", "event"]
            print(f"[event] openai {openai.__version__} best of {runs_oa}: {t_oa * 1e3:.1f} ms   "
                  f"openai / stream_raw (best) = {t_oa / t_raw:.1f}x   ({t_oa / n_events * 1e6:.2f} us/event)")
        if a.large:
            large_rows(vd, server, [int(x) for x in a.large.split(",")], a.large_repeat)
        if not a.no_rss:
            for copies in (1, a.copies):
                r = peak_rss(server.base("bulk", copies) + "/responses")
                print(f"peak RSS, stream_raw over {copies:2} cop{'y' if copies == 1 else 'ies'} "
                      f"({(n_events - 3) * copies + 3:,} events, {expected['calls'] * copies:,} calls, "
                      f"{r['deltas']:,} deltas): "
                      f"{r['peak_kib'] / 1024:6.1f} MiB (after import {r['before_kib'] / 1024:.1f} MiB)")
    finally:
        server.close()
    print(f"total {time.perf_counter() - t_start:.0f} s")


if __name__ == "__main__":
    main()
