"""End to end: what the window does with links, on the real web view.

Every way a page follows a link (a click, a middle click, location.href,
target=_blank, window.open, a form with a target, links inside an iframe) is
tried against a table of targets. A recording xdg-open first on PATH shows
what left the window: only the http(s) addresses that the navigation guard
refused, each as one argument. Allowed targets load in the window or in a
popup that keeps its opener; the sign-in host is played by a second instance
of the test web app over https, with a test authority in the NSS database of
the program's HOME (where the web view looks for trust) and the sign-in host
names mapped to loopback by the web engine's host-resolver rules.
"""

import encodings.idna
import html
import json
import os
import shutil
import subprocess
import sys
import time
import unittest
import urllib.parse

import harness

BINARY = harness.binary_from_env()
MISSING = harness.missing_tools() + [t for t in ("openssl", "certutil") if not shutil.which(t)]
SKIP_REASON = (
    "TOLVEK_E2E_BINARY does not name the end-to-end build" if not BINARY
    else "the machine lacks: " + ", ".join(MISSING)
)
START_TIMEOUT = 90
STEP_TIMEOUT = 30
# The end-to-end build's sign-in hosts (its build setting), comma-separated.
SIGN_IN_HOSTS = os.environ.get("TOLVEK_E2E_SIGN_IN_HOSTS", "login.microsoftonline.com,login.live.com").split(",")
SIGN_IN = SIGN_IN_HOSTS[0]

# The page's grid of targets: clear of where a popup lands on a display
# without a window manager (its top-left corner).
GRID_LEFT, GRID_TOP, CELL_WIDTH, CELL_HEIGHT, GAP, COLUMNS = 600, 40, 124, 40, 8, 6

_RECORDING_OPENER = r"""#!{python}
import json, os, sys
with open({record!r}, "a", encoding="utf-8") as f:
    f.write(json.dumps(sys.argv[1:]) + "\n")
sys.exit(1 if os.path.exists({refuse!r}) else 0)
"""


def idn(host):
    return ".".join(encodings.idna.ToASCII(label).decode() for label in host.split("."))


class Case:
    """One cell of the grid: how it is followed, what it targets, what reaches the opener."""

    def __init__(self, name, markup, opened=(), button=1):
        self.name = name
        self.markup = markup
        self.opened = list(opened)
        self.button = button


def link(name, href, opened=(), target=None, button=1):
    target_attr = f' target="{target}"' if target else ""
    return Case(name, f'<a{target_attr} href="{html.escape(href)}">{name}</a>', opened, button)


def script(name, code, opened=()):
    return Case(name, f'<button onclick="{html.escape(code)}">{name}</button>', opened)


def frame(name, href, opened=(), target=None):
    """An iframe of the app whose whole area is one link."""
    query = urllib.parse.urlencode({"name": name, "href": href, "target": target or ""})
    return Case(name, f'<iframe src="/frame?{html.escape(query)}"></iframe>', opened)


class Opener:
    """The recording xdg-open, first on the program's PATH."""

    def __init__(self, work):
        self.bin = os.path.join(work, "opener-bin")
        os.makedirs(self.bin, exist_ok=True)
        self.record = os.path.join(work, "xdg-open.jsonl")
        self.refuse_flag = os.path.join(work, "xdg-open.refuse")
        path = os.path.join(self.bin, "xdg-open")
        with open(path, "w", encoding="utf-8") as f:
            f.write(_RECORDING_OPENER.format(python=sys.executable, record=self.record, refuse=self.refuse_flag))
        os.chmod(path, 0o755)

    def calls(self):
        try:
            with open(self.record, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def refuse(self):
        open(self.refuse_flag, "w").close()


@unittest.skipUnless(BINARY and not MISSING, SKIP_REASON)
class NavigationTest(unittest.TestCase):
    def make_authority(self, h):
        """A test CA trusted in the HOME's NSS database, and a certificate of the sign-in hosts."""
        folder = os.path.join(h.work, "tls")
        os.makedirs(folder)

        def run(*argv):
            subprocess.run(argv, check=True, capture_output=True, cwd=folder, timeout=60)

        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
            "/CN=Tolvek e2e CA", "-keyout", "ca.key", "-out", "ca.pem",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
        with open(os.path.join(folder, "ext.cnf"), "w") as f:
            f.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                    "subjectAltName=" + ",".join(f"DNS:{host}" for host in SIGN_IN_HOSTS) + "\n")
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={SIGN_IN}",
            "-keyout", "host.key", "-out", "host.csr")
        run("openssl", "x509", "-req", "-in", "host.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "ext.cnf", "-out", "host.pem")
        nssdb = os.path.join(h.home, ".pki", "nssdb")
        os.makedirs(nssdb)
        run("certutil", "-N", "-d", f"sql:{nssdb}", "--empty-password")
        run("certutil", "-A", "-d", f"sql:{nssdb}", "-n", "tolvek-e2e", "-t", "C,,", "-i", "ca.pem")
        return os.path.join(folder, "host.pem"), os.path.join(folder, "host.key")

    def start_sign_in_host(self, h, cert, key, pages):
        """The second web app, over https on a free port; gives (port, its request record)."""
        config = os.path.join(h.work, "signin-config.json")
        record = os.path.join(h.work, "signin-requests.jsonl")
        queues = {f"GET {path}": [{"html": body, "times": 100}] for path, body in pages.items()}
        with open(config, "w", encoding="utf-8") as f:
            json.dump({"session": None, "queues": queues}, f)
        proc = h._spawn("signin", [sys.executable, harness.WEBAPP, "--port", "0", "--config", config,
                                   "--record", record, "--tls-cert", cert, "--tls-key", key],
                        stdout=subprocess.PIPE)
        line = harness._read_line(proc, 20, "the sign-in host")
        self.assertTrue(line.startswith("ready "), line)
        return int(line.split()[1]), record

    def test_links_leave_only_through_the_guard_and_popups_keep_their_opener(self):
        with harness.Harness(BINARY) as h:
            cases = self.cases_leaving(h.webapp_port)
            cert, key = self.make_authority(h)
            sign_in_port, sign_in_record = self.start_sign_in_host(h, cert, key, {
                "/oauth2/authorize": self.popup_page("Sign in", "signed-in"),
                "/welcome": "<!doctype html><title>Welcome</title><p>signed in</p>",
            })
            sign_in_root = f"https://{SIGN_IN}:{sign_in_port}"
            allowed = [
                script("open-app-popup", "watch(window.open('/popup-app', 'app', 'width=360,height=260'), 'app')"),
                script("open-sign-in", f"watch(window.open('{sign_in_root}/oauth2/authorize?client=tolvek',"
                                       " 'signin', 'width=360,height=260'), 'signin')"),
                link("blank-app", "/blank-app", target="_blank"),
                link("credentials", "https://user:secret@outside.example/private"),
                link("same-origin", "/next?from=link"),
                link("sign-in-here", f"https://{SIGN_IN_HOSTS[1]}:{sign_in_port}/welcome"),
            ]
            sentinel = link("sentinel", "https://sentinel.example/")
            self.grid = cases + [sentinel] + allowed
            h.configure_webapp(
                session=h.session,
                page_html=self.grid_html(self.grid),
                queues={
                    "GET /frame": [{"html": self.frame_html(), "times": 100}],
                    "GET /popup-app": [{"html": self.popup_page("App popup", "app-popup"), "times": 10}],
                    "GET /blank-app": [{"html": "<!doctype html><title>Blank app</title>"
                                                "<script>window.close()</script>", "times": 10}],
                },
            )
            opener = Opener(h.work)
            rules = ",".join([f"MAP {host} 127.0.0.1" for host in SIGN_IN_HOSTS] + ["MAP *.example ~NOTFOUND"])
            base = h.base_env()
            h.start_program(
                PATH=opener.bin + os.pathsep + base.get("PATH", os.defpath),
                QTWEBENGINE_CHROMIUM_FLAGS=base["QTWEBENGINE_CHROMIUM_FLAGS"] + f' --host-resolver-rules="{rules}"',
            )
            h.wait_for(lambda: h.requests("POST", "/ready"), START_TIMEOUT, "the page of links")
            grid = h.wait_for(lambda: self.viewable(h, "Tolvek"), START_TIMEOUT, "the main window")[0]

            # Everything that is not allowed, then a refused sentinel. Each
            # refused address starts an opener of its own, and on a loaded
            # machine a later one may finish first: the wait is for all of
            # them, then a second more for any that should not come.
            for case in cases:
                self.click(h, grid, case)
            self.click(h, grid, sentinel)
            expected = sorted(address for case in cases for address in case.opened) + ["https://sentinel.example/"]
            h.wait_for(lambda: set(expected) <= {a[0] for a in opener.calls() if a}, STEP_TIMEOUT,
                       "every refused address at the opener")
            time.sleep(1)
            calls = opener.calls()
            for args in calls:
                self.assertEqual(len(args), 1, f"one argument per address: {args}")
                self.assertRegex(args[0], r"^https?://", "only web addresses reach the opener")
            self.assertEqual(sorted(a[0] for a in calls), sorted(expected))
            h.wait_for(lambda: len(self.viewable(h)) == 1, STEP_TIMEOUT, "no popup left over")

            # A popup of the app and the sign-in popup report to their opener
            # and close themselves; the main page stays where it is.
            self.click(h, grid, allowed[0])
            h.wait_for(lambda: self.beacons(h, "/opener-message", "data=app-popup"), STEP_TIMEOUT,
                       "the app popup's message to its opener")
            h.wait_for(lambda: self.beacons(h, "/popup-closed", "name=app"), STEP_TIMEOUT, "the app popup closed")
            self.click(h, grid, allowed[1])
            message = h.wait_for(lambda: self.beacons(h, "/opener-message", "data=signed-in"), STEP_TIMEOUT,
                                 "the sign-in popup's message to its opener")
            self.assertIn("origin=" + sign_in_root.replace(":", "%3A").replace("/", "%2F"), message[0]["query"])
            h.wait_for(lambda: self.beacons(h, "/popup-closed", "name=signin"), STEP_TIMEOUT,
                       "the sign-in popup closed")
            self.assertTrue(harness._read_jsonl(sign_in_record), "the sign-in page was served")
            self.click(h, grid, allowed[2])
            h.wait_for(lambda: h.requests("GET", "/blank-app"), STEP_TIMEOUT, "the target=_blank page of the app")
            h.wait_for(lambda: not self.viewable(h, "Blank app"), STEP_TIMEOUT, "the blank-target popup closed")
            self.assertEqual(len(h.requests("GET", "/")), 1, "the main page was never replaced")

            # The opener refuses: the log line names the address without its credentials.
            opener.refuse()
            self.click(h, grid, allowed[3])
            line = h.wait_for(lambda: [l for l in h.log_lines() if "outside: " in l], STEP_TIMEOUT,
                              "the refusal's log line")
            self.assertTrue(line[0].endswith("outside: https://outside.example/private — Windows refused to open it"),
                            line)
            self.assertNotIn("user", line[0])
            self.assertNotIn("secret", "\n".join(h.log_lines()))
            self.assertIn(["https://user:secret@outside.example/private"], opener.calls())
            h.wait_for(lambda: [n for n in h.notifications() if n["summary"] == "The link did not open"],
                       STEP_TIMEOUT, "the failure toast")

            # Allowed targets in the window itself: the app on another path,
            # then the second sign-in host.
            self.click(h, grid, allowed[4])
            h.wait_for(lambda: h.requests("GET", "/next"), STEP_TIMEOUT, "the app's other page in the window")
            h.wait_for(lambda: len(h.requests("POST", "/ready")) >= 2, STEP_TIMEOUT, "the links on the other page")
            self.click(h, grid, allowed[5])
            h.wait_for(lambda: [r for r in harness._read_jsonl(sign_in_record) if r["path"] == "/welcome"],
                       STEP_TIMEOUT, "the sign-in host in the window")
            self.assertEqual(len(opener.calls()), len(calls) + 1, "nothing else went outside")

    # ---- the table ------------------------------------------------------------------

    def cases_leaving(self, port):
        """Targets that are not allowed, with what the opener is to get; port: the app's."""
        lookalike = idn("l\u043egin." + SIGN_IN.split(".", 1)[1])
        out = "https://outside.example"
        return [
            link("mailto", "mailto:someone@outside.example"),
            link("tel", "tel:+380441234567"),
            link("custom", "steam://run/440"),
            link("intent", "intent://scan/#Intent;scheme=zxing;end"),
            link("ftp", "ftp://files.example/readme"),
            link("javascript", "javascript:void(0)"),
            link("data", "data:text/html,hello"),
            link("file", "file:///etc/hostname"),
            link("other-port", f"http://127.0.0.1:{port + 1}/", [f"http://127.0.0.1:{port + 1}/"]),
            link("https-app", f"https://127.0.0.1:{port}/", [f"https://127.0.0.1:{port}/"]),
            link("localhost", f"http://localhost:{port}/", [f"http://localhost:{port}/"]),
            link("app-suffix", f"http://127.0.0.1.evil.example:{port}/", [f"http://127.0.0.1.evil.example:{port}/"]),
            link("app-userinfo", f"http://127.0.0.1:{port}@evil.example/", [f"http://127.0.0.1:{port}@evil.example/"]),
            link("sign-in-http", f"http://{SIGN_IN}/", [f"http://{SIGN_IN}/"]),
            link("sign-in-suffix", f"https://{SIGN_IN}.evil.example/", [f"https://{SIGN_IN}.evil.example/"]),
            link("sign-in-prefix", f"https://x{SIGN_IN}/", [f"https://x{SIGN_IN}/"]),
            link("sign-in-sub", f"https://a.{SIGN_IN}/", [f"https://a.{SIGN_IN}/"]),
            link("sign-in-dot", f"https://{SIGN_IN}./", [f"https://{SIGN_IN}./"]),
            link("sign-in-userinfo", f"https://{SIGN_IN}@evil.example/", [f"https://{SIGN_IN}@evil.example/"]),
            link("sign-in-upper", f"https://{SIGN_IN.upper()}.EVIL.example/", [f"https://{SIGN_IN}.evil.example/"]),
            link("sign-in-idn", f"https://l\u043egin.{SIGN_IN.split('.', 1)[1]}/", [f"https://{lookalike}/"]),
            link("blank", f"{out}/blank", [f"{out}/blank"], target="_blank"),
            link("middle", f"{out}/middle", [f"{out}/middle"], button=2),
            script("open", f"window.open('{out}/open')", [f"{out}/open"]),
            Case("form", f'<form target="_blank" action="{out}/form" method="get">'
                         '<input type="hidden" name="q" value="1"><button>form</button></form>',
                 [f"{out}/form?q=1"]),
            script("location", f"location.href = '{out}/location'", [f"{out}/location"]),
            script("location-mailto", "location.href = 'mailto:script@outside.example'"),
            link("blank-mailto", "mailto:blank@outside.example", target="_blank"),
            script("open-tel", "window.open('tel:+1')"),
            script("blank-then-away", f"window.open('').location = '{out}/blank-then'", [f"{out}/blank-then"]),
            frame("frame-mailto", "mailto:frame@outside.example"),
            frame("frame-custom", "tolvek-test:frame"),
            frame("frame-top", f"{out}/from-frame", [f"{out}/from-frame"], target="_top"),
            frame("frame-self", f"{out}/in-frame"),
            frame("frame-blank", f"{out}/frame-blank", [f"{out}/frame-blank"], target="_blank"),
        ]

    # ---- pages --------------------------------------------------------------------------

    @staticmethod
    def cell_style(index):
        left = GRID_LEFT + (index % COLUMNS) * (CELL_WIDTH + GAP)
        top = GRID_TOP + (index // COLUMNS) * (CELL_HEIGHT + GAP)
        return f"left:{left}px;top:{top}px"

    def grid_html(self, cases):
        cells = "".join(f'<div class="cell" data-name="{c.name}" style="{self.cell_style(i)}">{c.markup}</div>'
                        for i, c in enumerate(cases))
        return (
            "<style>.cell{position:fixed;width:%dpx;height:%dpx;background:#204030}"
            ".cell>*{display:block;width:100%%;height:100%%;margin:0;padding:0;border:0;font:12px sans-serif;"
            "color:#fff;background:#305040;box-sizing:border-box}"
            ".cell form button{width:100%%;height:100%%;border:0}</style>" % (CELL_WIDTH, CELL_HEIGHT)
            + cells
            + "<script>"
            "function beacon(path, query) { navigator.sendBeacon(path + '?' + query); }"
            "for (const cell of document.querySelectorAll('.cell')) {"
            "  const say = () => beacon('/clicked', 'name=' + cell.dataset.name);"
            "  cell.addEventListener('click', say, true); cell.addEventListener('auxclick', say, true); }"
            "function watch(popup, name) { if (!popup) return; const timer = setInterval(() => {"
            "  if (popup.closed) { clearInterval(timer); beacon('/popup-closed', 'name=' + name); } }, 100); }"
            "addEventListener('message', e => beacon('/opener-message',"
            "  'data=' + encodeURIComponent(e.data) + '&origin=' + encodeURIComponent(e.origin)));"
            "addEventListener('load', () => beacon('/ready', ''));"
            "</script>"
        )

    @staticmethod
    def frame_html():
        # The frame reads its link from its own address.
        return (
            "<!doctype html><style>html,body{margin:0;height:100%}a{display:block;height:100%;"
            "background:#503040;color:#fff;font:12px sans-serif}</style><a id=l>frame</a><script>"
            "const q = new URLSearchParams(location.search); const a = document.getElementById('l');"
            "a.href = q.get('href'); if (q.get('target')) a.target = q.get('target');"
            "a.textContent = q.get('name');"
            "a.addEventListener('click', () => navigator.sendBeacon('/clicked?name=' + q.get('name')));"
            "</script>"
        )

    @staticmethod
    def popup_page(title, message):
        return (
            f"<!doctype html><title>{title}</title><p>{title}</p><script>"
            f"if (window.opener) window.opener.postMessage('{message}', '*');"
            "setTimeout(() => window.close(), 200);</script>"
        )

    # ---- driving ----------------------------------------------------------------------------

    def viewable(self, h, name=None):
        return [w for w in h.windows_of() if w.get("viewable") and name in (None, w["name"])]

    @staticmethod
    def beacons(h, path, query_part):
        return [r for r in h.requests("POST", path) if query_part in r["query"]]

    def click(self, h, window, case):
        """Clicks the case's cell and waits for the page to tell that the click landed."""
        index = [c.name for c in self.grid].index(case.name)
        x = window["x"] + GRID_LEFT + (index % COLUMNS) * (CELL_WIDTH + GAP) + CELL_WIDTH // 2
        y = window["y"] + GRID_TOP + (index // COLUMNS) * (CELL_HEIGHT + GAP) + CELL_HEIGHT // 2
        before = len(self.beacons(h, "/clicked", f"name={case.name}"))
        for attempt in range(2):
            h._x(["xdotool", "mousemove", "--sync", str(x), str(y), "click", str(case.button)])
            try:
                h.wait_for(lambda: len(self.beacons(h, "/clicked", f"name={case.name}")) > before,
                           STEP_TIMEOUT / 2, f"the click on {case.name}")
                return
            except AssertionError:
                if attempt == 1:
                    raise


if __name__ == "__main__":
    unittest.main()
