"""End-to-end scenarios of the desktop shell, run on the built program.

    TOLVEK_E2E_BINARY=build/.../tolvek_e2e python3 -m unittest -v test_shell

The program must be the end-to-end build, which shows the address that the
harness gives it (its own web app's).
Without TOLVEK_E2E_BINARY the scenarios are skipped; the harness's own checks
(HarnessTest) run anyway.
"""

import http.client
import importlib.util
import json
import os
import re
import socket
import stat
import subprocess
import sys
import time
import unittest
import urllib.error
import urllib.request

import harness

BINARY = harness.binary_from_env()
SKIP_REASON = (
    "TOLVEK_E2E_BINARY does not name an executable program: build the tolvek_e2e target "
    "(the program that shows the test web app) and run through CTest, or set the variable"
)

USER_AGENT = (
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/151.0.0.0 Safari/537.36 Edg/151.0.0.0 TolvekDesktop/1 TolvekShell/2"
)
APP_COLOUR = harness.APP_PAGE_COLOUR
START_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ start: Tolvek 0\.2\.14 \(pid (\d+)\)$")

# Generous limits: Chromium under Xvfb with software rendering is slow on a
# loaded machine.
START_TIMEOUT = 60


def desktop_entry(path):
    """The keys of the [Desktop Entry] group of a desktop file."""
    keys = {}
    group = None
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                group = line
                continue
            if group == "[Desktop Entry]" and "=" in line:
                key, _, value = line.partition("=")
                keys.setdefault(key.strip(), value.strip())
    return keys


def exec_arguments(value):
    """Splits an Exec value as the desktop-entry rules do (string escapes, then quoting)."""
    unescaped = []
    i = 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value):
            unescaped.append({"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}.get(value[i + 1], "\\" + value[i + 1]))
            i += 2
        else:
            unescaped.append(value[i])
            i += 1
    text = "".join(unescaped)
    args, current, quoted, started = [], [], False, False
    i = 0
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\" and i + 1 < len(text) and text[i + 1] in '"`$\\':
                current.append(text[i + 1])
                i += 1
            elif c == '"':
                quoted = False
            else:
                current.append(c)
        elif c == '"':
            quoted = started = True
        elif c == " ":
            if started:
                args.append("".join(current))
                current, started = [], False
        else:
            current.append(c)
            started = True
        i += 1
    if started:
        args.append("".join(current))
    return args


@unittest.skipUnless(BINARY, SKIP_REASON)
class ShellTest(unittest.TestCase):
    def world(self, **kwargs):
        return harness.Harness(BINARY, **kwargs)

    # ---- helpers on a running world ---------------------------------------------


    def wait_for_setup(self, h):
        """Waits until setup has run its course: the start line is written and the tray is built."""
        h.wait_for(lambda: any(START_LINE.match(l) for l in h.log_lines()), START_TIMEOUT, "the start line")
        return h.tray_item(timeout=START_TIMEOUT)

    # ---- the scenarios ---------------------------------------------------------------

    def test_start_with_the_server_up_shows_the_web_app(self):
        with self.world() as h:
            h.start_program()
            image = h.wait_for_app_page(START_TIMEOUT)
            self.assertFalse(image.is_blank())
            self.assertGreater(image.distinct_colours(), 2, "the page's heading is drawn")

            # The shell's own work (update manifest, desktop API) waits for
            # the page's answer: none of its calls reaches the server first.
            first = h.requests()[0]
            self.assertEqual(
                (first["method"], first["path"], first["query"]), ("GET", "/", ""),
                "the page's request is the first the server gets, at the address itself",
            )
            user_agent = h.header(first, "User-Agent")
            self.assertTrue(user_agent.endswith("TolvekDesktop/1 TolvekShell/2"), user_agent)
            self.assertEqual(user_agent, USER_AGENT)

    def test_main_window_is_1440_by_900_in_the_middle_of_the_screen(self):
        with self.world() as h:
            h.start_program()
            h.wait_for_app_page(START_TIMEOUT)
            window = h.main_window()
            self.assertEqual((window["width"], window["height"]), (1440, 900))
            screen_w, screen_h = harness.SCREEN
            self.assertLessEqual(abs(window["x"] - (screen_w - 1440) // 2), 2, window)
            self.assertLessEqual(abs(window["y"] - (screen_h - 900) // 2), 2, window)

    def test_start_with_the_server_down_shows_the_offline_page_until_the_server_answers(self):
        with self.world(webapp=False) as h:
            h.start_program()

            def offline_shown():
                window = h.main_window()
                if not (window and window["viewable"]):
                    return None
                image = h.screenshot(window)
                return harness.offline_palette(image) and image

            image = h.wait_for(offline_shown, START_TIMEOUT, "the offline page in the window")
            h.save_screenshot(image, "offline")

            started = time.monotonic()
            h.start_webapp()
            h.wait_for_app_page(20)
            self.assertLess(time.monotonic() - started, 15, "the way back follows within a few probes")
            self.assertTrue(h.requests("GET", "/"), "the server was asked for the page")

    def test_log_file_starts_with_the_start_line_of_the_process(self):
        with self.world() as h:
            program = h.start_program()
            self.wait_for_setup(h)

            starts = [l for l in h.log_lines() if " start: " in l]
            self.assertEqual(len(starts), 1, starts)
            match = START_LINE.match(starts[0])
            self.assertIsNotNone(match, starts[0])
            self.assertEqual(int(match.group(1)), program.pid)
            self.assertIn(f"start: Tolvek 0.2.14 (pid {program.pid})\n", h.program_stderr())

            # Nobody else on the machine may read the log.
            self.assertEqual(stat.S_IMODE(os.stat(h.log_path).st_mode), 0o600)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(h.log_path)).st_mode), 0o700)

    def test_second_start_ends_with_0_and_shows_the_hidden_window(self):
        with self.world() as h:
            h.watch_maps()
            h.start_program("--autostart")
            self.wait_for_setup(h)
            # The offline watcher probes as setup starts it, before the tray: by the time the
            # page has loaded in the hidden window, a show of its would be in the map record.
            h.wait_for(lambda: h.requests("GET", "/"), START_TIMEOUT, "the page in the hidden window")
            start = h.mark_maps()

            second = h.run_program(timeout=30)
            self.assertEqual(second.returncode, 0, second.stderr)
            h.wait_for_app_page(20)
            main = h.main_window()["id"]
            self.assertNotIn(("map", main), h.map_record()[:start],
                             "an --autostart start keeps the window hidden, the offline watcher's probe included")
            self.assertIn(("map", main), h.map_record()[start:], "the second start shows it")

            starts = [l for l in h.log_lines() if " start: " in l]
            self.assertEqual(len(starts), 1, "the second copy never runs its own setup")
            self.assertIsNone(h.program.poll(), "the first instance goes on running")

    def test_second_start_needs_no_display(self):
        with self.world() as h:
            h.start_program("--autostart")
            self.wait_for_setup(h)
            self.assertFalse(h.main_window_viewable())

            second = h.run_program(timeout=30, unset=("DISPLAY", "WAYLAND_DISPLAY"))
            self.assertEqual(second.returncode, 0, second.stderr)
            h.wait_for_app_page(20)

    def test_start_without_a_display_ends_with_101_and_says_why(self):
        with self.world() as h:
            result = h.run_program(timeout=60, unset=("DISPLAY", "WAYLAND_DISPLAY"))
            self.assertEqual(result.returncode, 101, result.stderr)
            self.assertTrue(result.stderr.strip(), "a fatal stop writes its message to standard error")
            self.assertFalse(
                [l for l in h.log_lines() if " start: " in l], "setup never ran, so no start line"
            )

    def test_tray_menu_switches_autostart_and_quits(self):
        with self.world() as h:
            h.start_program()
            item = self.wait_for_setup(h)

            self.assertEqual(h.tray_item_properties(item)["ToolTip"]["title"], "Tolvek")
            entries = h.tray_menu_entries(item)
            self.assertEqual(
                [(e["type"], e["label"]) for e in entries],
                [
                    ("standard", "Show Tolvek"),
                    ("separator", ""),
                    ("standard", "Start with Windows"),
                    ("separator", ""),
                    ("standard", "Quit"),
                ],
            )
            self.assertTrue(all(e["enabled"] for e in entries))
            autostart = entries[2]
            self.assertEqual(autostart["toggle_type"], "checkmark")
            self.assertEqual(autostart["toggle_state"], 0)
            self.assertFalse(os.path.exists(h.autostart_path))

            def tick():
                return [e for e in h.tray_menu_entries(item) if e["label"] == "Start with Windows"][0]["toggle_state"]

            h.click_tray_menu("Start with Windows", item)
            h.wait_for(lambda: os.path.exists(h.autostart_path), 10, "the autostart entry")
            h.wait_for(lambda: tick() == 1, 10, "the item ticked")
            entry = desktop_entry(h.autostart_path)
            self.assertEqual(entry.get("Type"), "Application", entry)
            self.assertTrue(entry.get("Name"), entry)
            self.assertEqual(entry.get("Icon"), "com.tolvek.desktop", "the installed icon's name")
            args = exec_arguments(entry.get("Exec", ""))
            self.assertEqual(len(args), 2, entry.get("Exec"))
            self.assertEqual(os.path.realpath(args[0]), os.path.realpath(BINARY))
            self.assertEqual(args[1], "--autostart")

            h.click_tray_menu("Start with Windows", item)
            h.wait_for(lambda: not os.path.exists(h.autostart_path), 10, "the autostart entry removed")
            h.wait_for(lambda: tick() == 0, 10, "the item unticked")

            h.click_tray_menu("Quit", item)
            self.assertEqual(h.wait_program_exit(20), 0)

    def test_show_item_brings_up_the_hidden_window(self):
        with self.world() as h:
            h.start_program("--autostart")
            item = self.wait_for_setup(h)
            self.assertFalse(h.main_window_viewable())
            h.click_tray_menu("Show Tolvek", item)
            h.wait_for_app_page(20)

    def test_outside_links_that_nothing_can_open_say_once_what_is_missing(self):
        links = (
            "<script>addEventListener('load', () => { location.href = 'http://outside.test/one'; "
            "setTimeout(() => { location.href = 'http://outside.test/two'; }, 500); });</script>"
        )
        cases = [
            ("no xdg-open", lambda nothing: {"PATH": nothing},
             "outside: outside links cannot be opened: xdg-open is missing (Debian package xdg-utils)"),
            # No default browser in any of the session's folders, and the one named is not there.
            ("no web browser",
             lambda nothing: {"BROWSER": "no-such-browser", "XDG_DATA_DIRS": nothing, "XDG_CONFIG_DIRS": nothing},
             "outside: outside links cannot be opened: xdg-open finds no program for web addresses "
             "(no default web browser is set up)"),
        ]
        for name, env, message in cases:
            with self.subTest(name), self.world(webapp_config={"page_html": links}) as h:
                h.start_program(**env(h._dir("nothing")))

                def refused():
                    return sorted(l.split(" ", 1)[1] for l in h.log_lines() if l.endswith(" refused to open it"))

                h.wait_for(lambda: len(refused()) == 2, START_TIMEOUT, "both links refused")
                self.assertEqual(refused(), [f"outside: http://outside.test/{n} — Windows refused to open it"
                                             for n in ("one", "two")])
                said = [l.split(" ", 1)[1] for l in h.log_lines() if " cannot be opened: " in l]
                self.assertEqual(said, [message], "said once, for both links")


class HarnessTest(unittest.TestCase):
    """The harness's own pieces, without the program: what the scenarios rely on."""

    def get(self, h, path, cookie=None):
        request = urllib.request.Request(h.origin + path)
        if cookie:
            request.add_header("Cookie", cookie)
        try:
            with urllib.request.urlopen(request, timeout=10) as answer:
                return answer.status, answer.headers.get_all("Set-Cookie") or [], answer.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, [], error.read().decode()

    def test_web_app_sets_the_session_once_and_plays_its_queues_across_restarts(self):
        with harness.Harness(binary="/nonexistent") as h:
            status, cookies, body = self.get(h, "/?hotkeys=1")
            self.assertEqual(status, 200)
            self.assertIn("<title>Tolvek test app</title>", body)
            self.assertEqual(cookies, [f"tolvek_session={h.session}; Path=/; HttpOnly; SameSite=Lax"])
            self.assertEqual(self.get(h, "/", cookie=f"tolvek_session={h.session}")[1], [])

            self.assertEqual(
                json.loads(self.get(h, "/api/desktop/hotkeys")[2]),
                {"toggleMain": "Ctrl+Alt+K", "toggleMainEnabled": True},
            )
            due = {"reminders": [{"title": "T", "body": "B", "tag": "t1"}]}
            h.update_webapp(queues={"GET /api/reminders/due": [{"json": due}, {"status": 500, "times": 2}]})
            self.assertEqual(json.loads(self.get(h, "/api/reminders/due")[2]), due)
            self.assertEqual(self.get(h, "/api/reminders/due")[0], 500)
            h.stop_webapp()
            # Down, its port stays the run's and refuses; it comes back on the same port.
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", h.webapp_port), timeout=10).close()
            h.start_webapp()
            self.assertEqual(self.get(h, "/api/reminders/due")[0], 500, "a restart goes on in the queue")
            self.assertEqual(json.loads(self.get(h, "/api/reminders/due")[2]), {"reminders": []})

            recorded = h.requests(path="/api/reminders/due")
            self.assertEqual([r["status"] for r in recorded], [200, 500, 500, 200])
            self.assertEqual(h.requests()[0]["query"], "hotkeys=1")

            connection = http.client.HTTPConnection("127.0.0.1", h.webapp_port, timeout=10)
            connection.putrequest("POST", "/api/reminders/ack", skip_host=True, skip_accept_encoding=True)
            body = '{"tags":["é"]}'.encode()
            for name, value in (("Cookie", "a=1"), ("Origin", h.origin), ("Cookie", "b=2"),
                                ("Content-Length", str(len(body)))):
                connection.putheader(name, value)
            connection.endheaders(body)
            self.assertEqual(connection.getresponse().status, 200)
            connection.close()
            ack = h.requests("POST", "/api/reminders/ack")[-1]
            self.assertEqual(
                ack["headers"],
                [["Cookie", "a=1"], ["Origin", h.origin], ["Cookie", "b=2"],
                 ["Content-Length", "15"]],
            )
            self.assertEqual(ack["body"], '{"tags":["é"]}')

    def test_app_page_counts_as_drawn_only_with_its_heading(self):
        def picture(background, strokes=(), width=720, height=450):
            rows = [bytearray(bytes(harness.parse_colour(background)) * width) for _ in range(height)]
            for x0, y0, x1, y1, colour in strokes:
                for y in range(y0, y1):
                    rows[y][x0 * 3 : x1 * 3] = bytes(harness.parse_colour(colour)) * (x1 - x0)
            return harness.Image(width, height, b"".join(bytes(r) for r in rows))

        # Letters of a heading across the middle: white strokes with a blended edge each.
        heading = [(x, 200, x + 6, 250, "#FFFFFF") for x in range(220, 500, 14)]
        heading += [(x + 6, 200, x + 7, 250, "#9DC6AC") for x in range(220, 500, 14)]
        cases = [
            ("the page with its heading", picture(APP_COLOUR, heading), True),
            ("only the background painted", picture(APP_COLOUR), False),
            ("the heading on another page's colour", picture("#16151C", heading), False),
            ("white only at the window's edge", picture(APP_COLOUR, [(0, 0, 720, 40, "#FFFFFF")]), False),
            ("a white page", picture("#FFFFFF"), False),
        ]
        for name, image, drawn in cases:
            with self.subTest(name):
                self.assertEqual(harness.app_page_drawn(image), drawn)

    def test_notification_server_records_notify_and_can_refuse(self):
        with harness.Harness(binary="/nonexistent", webapp=False) as h:
            notify = [
                "gdbus", "call", "--address", h.bus_address, "--dest", "org.freedesktop.Notifications",
                "--object-path", "/org/freedesktop/Notifications",
                "--method", "org.freedesktop.Notifications.Notify", "--",
                "Tolvek", "0", "", "Tol\"vek", "line 1\nline 2", "[]",
                "{'desktop-entry': <'com.tolvek.desktop'>}", "-1",
            ]
            first = subprocess.run(notify, capture_output=True, text=True, timeout=30)
            self.assertEqual(first.returncode, 0, first.stderr)
            self.assertIn("uint32 1", first.stdout)
            h.start_notifications(refuse="notifications are off")
            refused = subprocess.run(notify, capture_output=True, text=True, timeout=30)
            self.assertNotEqual(refused.returncode, 0)
            self.assertIn("notifications are off", refused.stderr)

            received = h.notifications()
            self.assertEqual([n["refused"] for n in received], [False, True])
            self.assertEqual(received[0]["summary"], 'Tol"vek')
            self.assertEqual(received[0]["body"], "line 1\nline 2")
            self.assertEqual(received[0]["hints"], {"desktop-entry": "com.tolvek.desktop"})

    def test_tray_watcher_says_a_host_is_there_and_takes_items_by_path(self):
        with harness.Harness(binary="/nonexistent", webapp=False) as h:
            gdbus = ["gdbus", "call", "--address", h.bus_address, "--dest", "org.kde.StatusNotifierWatcher",
                     "--object-path", "/StatusNotifierWatcher", "--method"]
            host = subprocess.run(
                gdbus + ["org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
                         "IsStatusNotifierHostRegistered"],
                capture_output=True, text=True, timeout=30,
            )
            self.assertEqual(host.stdout.strip(), "(<true>,)", host.stderr)
            registered = subprocess.run(
                gdbus + ["org.kde.StatusNotifierWatcher.RegisterStatusNotifierItem", "/org/ayatana/item"],
                capture_output=True, text=True, timeout=30,
            )
            self.assertEqual(registered.returncode, 0, registered.stderr)
            # gdbus has left the bus by now, and its item with it.
            h.wait_for(lambda: any(e.get("event") == "unregistered"
                                   for e in harness._read_jsonl(h.tray_record_path)), 10, "the item gone")
            events = harness._read_jsonl(h.tray_record_path)
            self.assertEqual(events[0]["bus_name"], events[0]["sender"])
            self.assertEqual(events[0]["object_path"], "/org/ayatana/item")
            self.assertEqual(h.tray_items(), [])

    def test_screenshot_and_window_state_of_a_window_on_the_display(self):
        if importlib.util.find_spec("tkinter") is None:
            self.skipTest("tkinter is not installed")
        with harness.Harness(binary="/nonexistent", webapp=False) as h:
            script = (
                "import tkinter; r = tkinter.Tk(); r.title('Tolvek'); r.geometry('400x300+100+50');"
                "r.configure(background='#3C8D5A'); r.after(30000, r.destroy); r.mainloop()"
            )
            window_proc = subprocess.Popen([sys.executable, "-c", script], env=h.base_env())
            try:

                def window_in_colour():
                    found = h._x(["xdotool", "search", "--onlyvisible", "--name", "^Tolvek$"], check=False)
                    for window in found.stdout.split():
                        info = h.window_info(int(window))
                        if info and info["width"] == 400 and h.screenshot(info).fraction_near(APP_COLOUR) > 0.9:
                            return info
                    return None

                window = h.wait_for(window_in_colour, 20, "the Tk window in its colour")
                self.assertTrue(window["viewable"])
                self.assertEqual((window["x"], window["y"], window["height"]), (100, 50, 300))
                whole = h.screenshot()
                self.assertEqual((whole.width, whole.height), harness.SCREEN)
                self.assertLess(whole.fraction_near(APP_COLOUR), 0.1)
                self.assertTrue(h.screenshot(window).is_blank(), "one colour and nothing drawn on it")
            finally:
                window_proc.kill()
                window_proc.wait()


if __name__ == "__main__":
    unittest.main()
