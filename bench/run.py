#!/usr/bin/env python3
"""The program held against a bare Qt WebEngine window, and its URL library
against QUrl and libcurl's URL API. scripts/bench builds what this needs and
runs it; see there for the options.

Start-up and idle: the program (A) and the bare window (B) run in pairs on one
private X display and session bus (with a tray watcher and a notification
server), each on a disk profile of its own that a first, unmeasured run of
each has filled. Within a pair one starts alone, the other once the first has
had its `load` and a short rest; the order turns from pair to pair
(A B, B A, A B ...). The two then idle side by side and their idle windows are
measured at once: only the ratios count, and this halves the run. The local
page (at / for the program, at /bare/ for the window) sets the session cookie,
sends a beacon at its first paint and one at its `load`; the reminder poll is
answered with nothing due. Each run gives:

    spawn -> first request     the page server's first GET of the page
    spawn -> first paint       the paint timing the page reports
    spawn -> load              the load beacon
    USS                        private memory of the process tree, 15 s after load
    CPU, context switches      of the tree's threads over the idle window after that

Every figure is printed with min, median and max of A and B and the ratio of
the medians.

A third process (F) idles in the same window: the bare window with the
program's 1 s hang-watch tick added and nothing else (bare_window --tick). Its
start is not measured; its idle CPU and switches are the floor that the tick
alone costs on this machine, and the program's idle figures are held against
it too.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402  (the private X display and session bus)

SESSION = "bench-session"

PAGE = b"""<!doctype html>
<html><head><meta charset="utf-8"><title>Bench page</title>
<style>html,body{margin:0;height:100%;background:#3C8D5A;color:#fff;font:24px sans-serif}</style>
<script>
// The page's own clock: the wall-clock time of each event, in milliseconds.
function send(kind, at) {
  navigator.sendBeacon("beacon/" + kind, JSON.stringify({at: performance.timeOrigin + at}));
}
new PerformanceObserver(function (list) {
  for (const entry of list.getEntries()) {
    if (entry.name === "first-paint") send("paint", entry.startTime);
  }
}).observe({type: "paint", buffered: true});
addEventListener("load", function () { send("load", performance.now()); });
</script></head>
<body><h1>Bench page</h1></body></html>
"""

JSON_ANSWERS = {
    ("GET", "/api/desktop/hotkeys"): b'{"toggleMain":"Ctrl+Alt+K","toggleMainEnabled":true}',
    ("POST", "/api/desktop/hotkeys"): b"{}",
    ("GET", "/api/reminders/due"): b'{"reminders":[]}',
    ("POST", "/api/reminders/ack"): b"{}",
    ("POST", "/api/desktop/notifications"): b"{}",
}


class Recorder:
    """What the page server saw of the current run: the first page request on
    the driver's clock, the page's events on the wall clock, as the page tells
    them (its load beacon may wait in the web view before it leaves)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.reset()

    def reset(self):
        with self.lock:
            self.first_request = None
            self.paint = None
            self.load = None
            self.requests = []

    def note(self, method, path, body):
        now = time.monotonic()
        with self.changed:
            self.requests.append((now, method, path))
            if method == "GET" and path == "/" and self.first_request is None:
                self.first_request = now
            if method == "POST" and path in ("/beacon/paint", "/beacon/load"):
                try:
                    at = float(json.loads(body or b"{}").get("at")) / 1000.0
                except (ValueError, TypeError, AttributeError):
                    at = None
                if path == "/beacon/paint" and self.paint is None:
                    self.paint = at
                elif path == "/beacon/load" and self.load is None:
                    self.load = at
            self.changed.notify_all()

    def wait_for_load(self, timeout):
        deadline = time.monotonic() + timeout
        with self.changed:
            while self.load is None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.changed.wait(left)
            return True


def page_server(port, recorders):
    """One server for both contenders: paths under a recorder's prefix are
    its own ("" takes the rest), so that each run sees only its own requests."""
    prefixes = sorted(recorders, key=len, reverse=True)

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, body, content_type, cookie=False):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            if cookie:
                self.send_header("Set-Cookie", f"tolvek_session={SESSION}; Path=/; HttpOnly; SameSite=Lax")
            self.end_headers()
            self.wfile.write(body)

        def handle_any(self, method):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            path = self.path.split("?", 1)[0]
            prefix = next(p for p in prefixes if p == "" or path.startswith(p + "/"))
            path = path[len(prefix) :]
            recorders[prefix].note(method, path, body)
            if method == "GET" and path == "/":
                has = f"tolvek_session={SESSION}" in (self.headers.get("Cookie") or "")
                self.answer(200, PAGE, "text/html; charset=utf-8", cookie=not has)
            elif (method, path) in JSON_ANSWERS:
                self.answer(200, JSON_ANSWERS[(method, path)], "application/json")
            elif path.startswith("/beacon/"):
                self.answer(204, b"", "text/plain")
            else:
                self.answer(404, b"{}", "application/json")

        def do_GET(self):
            self.handle_any("GET")

        def do_POST(self):
            self.handle_any("POST")

    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# ---- The process tree ----------------------------------------------------------


def thread_ids(pid):
    """The process's threads; none once it has ended."""
    try:
        return os.listdir(f"/proc/{pid}/task")
    except OSError:
        return []


def tree_pids(root):
    pids, todo = [], [root]
    while todo:
        pid = todo.pop()
        pids.append(pid)
        for tid in thread_ids(pid):
            try:
                with open(f"/proc/{pid}/task/{tid}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
            except OSError:
                pass
    return pids


def uss_bytes(root):
    total = 0
    for pid in tree_pids(root):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith(("Private_Clean:", "Private_Dirty:")):
                        total += int(line.split()[1]) * 1024
        except OSError:
            pass
    return total


def thread_counters(root):
    """(pid, tid) -> (ns on a processor, context switches) of every thread in the tree."""
    counters = {}
    for pid in tree_pids(root):
        for tid in thread_ids(pid):
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    ns = int(f.read().split()[0])
                switches = 0
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                            switches += int(line.split()[1])
                counters[(pid, tid)] = (ns, switches)
            except (OSError, ValueError, IndexError):
                pass
    return counters


def idle_use(before, after):
    """CPU seconds and context switches between two counts; threads that ended are lost."""
    cpu = switches = 0
    for key, (ns, sw) in after.items():
        ns0, sw0 = before.get(key, (0, 0))
        cpu += ns - ns0
        switches += sw - sw0
    ended = sum(1 for key in before if key not in after)
    return cpu / 1e9, switches, ended


# ---- One run ---------------------------------------------------------------------


class Contender:
    def __init__(self, name, argv, world, folder, recorder):
        self.name = name
        self.argv = argv
        self.world = world
        self.home = folder
        self.recorder = recorder
        for sub in ("home", "data", "state", "config", "cache"):
            os.makedirs(os.path.join(folder, sub), exist_ok=True)
        self.results = []
        self.proc = None

    def env(self):
        env = self.world.base_env()
        env.update(
            HOME=os.path.join(self.home, "home"),
            XDG_DATA_HOME=os.path.join(self.home, "data"),
            XDG_STATE_HOME=os.path.join(self.home, "state"),
            XDG_CONFIG_HOME=os.path.join(self.home, "config"),
            XDG_CACHE_HOME=os.path.join(self.home, "cache"),
        )
        return env

    def start(self):
        """Spawns the contender and waits for its load; the start-up figures."""
        self.recorder.reset()
        log = open(os.path.join(self.home, "stderr.log"), "ab")
        spawned, spawned_wall = time.monotonic(), time.time()
        self.proc = subprocess.Popen(self.argv, env=self.env(), stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=log, start_new_session=True)
        log.close()
        rec = self.recorder
        if not rec.wait_for_load(90):
            self.stop()
            raise RuntimeError(f"{self.name}: no load beacon within 90 s (see {self.home}/stderr.log)")
        # The page's wall-clock times, on the driver's clock; the paint may
        # come after the load, and is read when the run is done.
        self.spawned, self.spawned_wall = spawned, spawned_wall
        self.loaded = rec.load - spawned_wall + spawned
        return self.loaded

    def stop(self):
        harness._stop(self.proc)
        self.proc = None

    def result(self, uss, before, after, idle_from, idle, idle_seconds):
        rec = self.recorder
        painted = rec.paint - self.spawned_wall + self.spawned if rec.paint else None
        cpu, switches, ended = idle_use(before, after)
        result = {
            "request": rec.first_request - self.spawned if rec.first_request else None,
            "paint": painted - self.spawned if painted else None,
            "load": self.loaded - self.spawned,
            "get_to_load": self.loaded - rec.first_request if rec.first_request else None,
            "uss": uss,
            "cpu": cpu * idle / idle_seconds,
            "switches": switches * idle / idle_seconds,
            "ended_threads": ended,
            "idle_requests": sum(1 for at, _, _ in rec.requests if at >= idle_from),
        }
        self.results.append(result)
        return result


def sleep_until(at):
    time.sleep(max(0.0, at - time.monotonic()))


def run_pair(first, second, floor, settle, idle, rest, measured=True):
    """One starts alone, the other after the first's load and a rest; each
    one's USS at its load + settle; then the floor starts (after the USS: the
    pages it shares with the bare window would count against the program);
    once it has settled too, the idle window of all three at once."""
    started = []
    uss = {}
    try:
        first.start()
        started.append(first)
        sleep_until(first.loaded + rest)
        second.start()
        started.append(second)
        for contender in (first, second):
            sleep_until(contender.loaded + settle)
            uss[contender.name] = uss_bytes(contender.proc.pid)
        floor.start()
        started.append(floor)
        sleep_until(floor.loaded + settle)
        uss[floor.name] = uss_bytes(floor.proc.pid)
        before = {c.name: thread_counters(c.proc.pid) for c in started}
        idle_from = time.monotonic()
        time.sleep(idle)
        after = {c.name: thread_counters(c.proc.pid) for c in started}
        idle_seconds = time.monotonic() - idle_from
    finally:
        for contender in started:
            contender.stop()
    if not measured:
        return None
    return [c.result(uss[c.name], before[c.name], after[c.name], idle_from, idle, idle_seconds)
            for c in started]


# ---- The table --------------------------------------------------------------------


def spread(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return min(values), statistics.median(values), max(values)


def cell(triple, unit):
    if triple is None:
        return "-"
    return " / ".join(unit(v) for v in triple)


def ratio(a, b):
    if a is None or b is None or b[1] == 0:
        return "-"
    return f"{a[1] / b[1]:.2f}"


def seconds(v):
    return f"{v:.3f}"


def mib(v):
    return f"{v / 2**20:.1f}"


def plain(v):
    return f"{v:.0f}"


def rate(v):
    return f"{v / 1000:.0f}k"


def print_table(rows):
    widths = [max(len(str(row[i])) for row in rows) for i in range(len(rows[0]))]
    for n, row in enumerate(rows):
        print("| " + " | ".join(str(c).ljust(widths[i]) for i, c in enumerate(row)) + " |")
        if n == 0:
            print("|" + "|".join("-" * (w + 2) for w in widths) + "|")


def idle_figures(idle):
    return [(f"tree CPU over {idle:.0f} s idle (s)", "cpu", seconds),
            (f"tree context switches over {idle:.0f} s idle", "switches", plain)]


def compare_rows(a, b, figures, named=False):
    """The figures of a against those of b, in the table's two columns; named
    rows say whose they are."""
    rows = []
    for label, key, unit in figures:
        sa = spread([r[key] for r in a.results])
        sb = spread([r[key] for r in b.results])
        if named:
            label = f"{label}: {a.name} against {b.name}"
        rows.append([label, cell(sa, unit), cell(sb, unit), ratio(sa, sb)])
    return rows


def startup_rows(a, b, idle):
    figures = [
        ("spawn -> first request (s)", "request", seconds),
        ("spawn -> first paint (s)", "paint", seconds),
        ("spawn -> load (s)", "load", seconds),
        ("GET / -> load (s)", "get_to_load", seconds),
        ("USS of the tree at load + 15 s (MiB)", "uss", mib),
    ]
    return compare_rows(a, b, figures + idle_figures(idle))


def idle_rows(a, b, idle):
    return compare_rows(a, b, idle_figures(idle), named=True)


def load_average():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def url_rows(lines):
    rows = []
    for dataset, label in (("wpt", "URL parses/s, valid WPT pairs"), ("long", "URL parses/s, long generated URLs")):
        per = {}
        for entry in lines:
            if entry["set"] == dataset:
                per.setdefault(entry["library"], []).append(entry["parses"] / entry["seconds"])
        own = spread(per.get("tolvek", []))
        for other in ("QUrl", "libcurl"):
            theirs = spread(per.get(other, []))
            rows.append([f"{label}: tolvek vs {other}", cell(own, rate), cell(theirs, rate), ratio(own, theirs)])
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True, help="the program, built to show http://127.0.0.1:PORT/")
    parser.add_argument("--bare", required=True, help="the bare window (bench/bare_window.cpp)")
    parser.add_argument("--url-bench", required=True, help="the URL parser's bench (bench/url_bench.cpp)")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pairs", type=int, default=10)
    parser.add_argument("--idle", type=float, default=120.0, help="idle seconds measured after load + 15 s")
    parser.add_argument("--rest", type=float, default=3.0,
                        help="seconds between the first one's load and the second one's spawn")
    parser.add_argument("--url-rounds", type=int, default=10)
    parser.add_argument("--wpt-parses", type=int, default=1_000_000)
    parser.add_argument("--long-urls", type=int, default=100_000)
    parser.add_argument("--skip-start", action="store_true", help="only the URL parser")
    parser.add_argument("--skip-url", action="store_true", help="only start-up and idle")
    parser.add_argument("--keep", action="store_true", help="keep the run's folders")
    args = parser.parse_args()

    print(f"load average at the start: {load_average()}", flush=True)
    table = [["figure (tolvek against the bare window unless named)", "min / median / max",
              "yardstick min / median / max", "ratio"]]

    if not args.skip_start:
        missing = harness.missing_tools()
        if missing:
            sys.exit("bench: the start-up figures need: " + ", ".join(missing))
        recorders = {"": Recorder(), "/bare": Recorder(), "/tick": Recorder()}
        server = page_server(args.port, recorders)
        world = harness.Harness(webapp=False)
        world.start()
        try:
            program = Contender("tolvek", [args.program], world, os.path.join(world.root, "tolvek"),
                                recorders[""])
            bare_folder = os.path.join(world.root, "bare")
            bare = Contender("bare window",
                             [args.bare, f"http://127.0.0.1:{args.port}/bare/",
                              os.path.join(bare_folder, "data", "profile")],
                             world, bare_folder, recorders["/bare"])
            floor_folder = os.path.join(world.root, "tick")
            floor = Contender("bare window + tick",
                              [args.bare, "--tick", f"http://127.0.0.1:{args.port}/tick/",
                               os.path.join(floor_folder, "data", "profile")],
                              world, floor_folder, recorders["/tick"])
            # The profiles are made and the cookie written (the store saves
            # within 30 s) before anything is measured.
            run_pair(program, bare, floor, settle=35, idle=1, rest=args.rest, measured=False)
            print(f"{args.pairs} pairs; in each the idle windows of {args.idle:.0f} s of the two and the "
                  "floor run side by side", flush=True)
            for n in range(args.pairs):
                order = (program, bare, floor) if n % 2 == 0 else (bare, program, floor)
                results = run_pair(*order, settle=15, idle=args.idle, rest=args.rest)
                for contender, r in zip(order, results):
                    print(f"pair {n + 1} {contender.name}: load {r['load']:.3f} s, "
                          f"USS {r['uss'] / 2**20:.1f} MiB, idle CPU {r['cpu']:.3f} s, "
                          f"{r['switches']:.0f} switches, {r['idle_requests']} requests while idle"
                          + (f", {r['ended_threads']} threads ended" if r["ended_threads"] else ""),
                          flush=True)
            table += startup_rows(program, bare, args.idle)
            table += idle_rows(program, floor, args.idle)
            table += idle_rows(floor, bare, args.idle)
            for contender in (program, bare):
                loads = [r["load"] for r in contender.results]
                median = statistics.median(loads)
                print(f"{contender.name}'s slowest start: {max(loads) / median:.2f} x its median "
                      f"({max(loads):.3f} s against {median:.3f} s)")
        finally:
            world.stop(failed=args.keep)
            server.shutdown()
        print(f"load average after start-up and idle: {load_average()}", flush=True)

    if not args.skip_url:
        vectors = os.path.join(ROOT, "tests", "data", "wpt-url", "urltestdata.json")
        out = subprocess.run(
            [args.url_bench, vectors, str(args.url_rounds), str(args.wpt_parses), str(args.long_urls)],
            check=True, capture_output=True, text=True,
        ).stdout
        table += url_rows([json.loads(line) for line in out.splitlines() if line.strip()])
        print(f"load average after the URL parser: {load_average()}")

    print()
    print_table(table)


if __name__ == "__main__":
    main()
