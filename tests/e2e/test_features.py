"""End-to-end scenarios of the server-driven features and the self-update, on the built program.

    TOLVEK_E2E_BINARY=build/.../tolvek_e2e TOLVEK_E2E_KEY_DIR=build/.../e2e-keys \\
        python3 -m unittest -v test_features

The program must be the end-to-end build, which shows the address that the
harness gives it (its own web app's) and trusts the update key made for its build folder (update.pub, with the
secret half update.key that signs the test installers; it is used where it
lies and never copied). Without TOLVEK_E2E_BINARY the scenarios are skipped;
without TOLVEK_E2E_KEY_DIR, the update scenarios are.

The reminder poll waits its real 30 seconds before every round, so its
scenario runs in one program start of about three and a half minutes.
"""

import base64
import json
import os
import re
import shlex
import shutil
import subprocess
import time
import unittest

import harness

BINARY = harness.binary_from_env()
SKIP_REASON = (
    "TOLVEK_E2E_BINARY does not name an executable program: build the tolvek_e2e target "
    "(the program that shows the test web app) and run through CTest, or set the variable"
)
KEY_DIR = os.environ.get("TOLVEK_E2E_KEY_DIR", "")
SECRET_KEY = os.path.join(KEY_DIR, "update.key") if KEY_DIR else ""
UPDATE_SKIP_REASON = (
    "TOLVEK_E2E_KEY_DIR is not set: the update scenarios need the build folder's e2e-keys, "
    "holding the update.key that the end-to-end build trusts"
)

START_LINE = re.compile(r"^\S+ start: Tolvek \S+ \(pid (\d+)\)$")
# Chromium under Xvfb with software rendering is slow on a loaded machine.
START_TIMEOUT = 60
# The reminder poll's pause before every round.
ROUND = 30

REMINDER_REPORT = '{"error":null,"kind":"reminder","ok":true,"windows":"enabled"}'
UNREACHABLE_TITLE = "Tolvek cannot reach the server"

HOTKEY = "Ctrl+Alt+K"
HOTKEY_KEYS = "ctrl+alt+k"
BUSY_BODY = "Another program is holding that combination - Tolvek will not answer it."
TRAY_HINT_BODY = "Tolvek keeps running in the tray. To leave, choose Quit on its icon."
TRAY_HINT_MARKER = b"Tolvek has explained the tray once. Delete this file to be told again.\n"
# Sends the page once to the same address with "?hotkeys=1", the web app's
# way of asking the shell for a new hotkey sync.
ASK_FOR_HOTKEY_SYNC = '<script>if (location.search === "") location.replace("/?hotkeys=1");</script>'
# The same for the test toast, whose notice then follows whatever the program
# sent before: the notification service hands its notices over in order.
ASK_FOR_TEST_TOAST = '<script>if (location.search === "") location.replace("/?toast=1");</script>'
TEST_TOAST = ("Tolvek", "Test notification. If you can see this, toasts work.")

UPDATE_VERSION = "0.3.0"
INSTALLER_PATH = "/downloads/tolvek-0.3.0-installer"
READY_TITLE = "Update ready"
READY_BODY = f"Tolvek {UPDATE_VERSION} is downloaded. Choose Restart to update on the tray icon to install it."
NOT_STARTED_TITLE = "The update did not start"
NOT_STARTED_BODY = "Tolvek keeps running. Try Restart to update again later."
SHOW_AFTER_UPDATE_MARKER = b"Tolvek restarts to install an update and shows its window.\n"
TRAY_MENU = [
    ("standard", "Show Tolvek"),
    ("separator", ""),
    ("standard", "Start with Windows"),
    ("separator", ""),
    ("standard", "Quit"),
]
# Not an executable format: the kernel refuses to run it.
NOT_AN_EXECUTABLE = b"\x00TOLVEK TEST: NOT A PROGRAM\x00" + bytes(range(256)) * 8


def hotkey_report(combination, registered):
    """The body the shell posts after a sync: the state object's text carried as a JSON string."""
    state = json.dumps(
        {"toggleMain": {"combo": combination, "registered": registered}}, separators=(",", ":")
    )
    return json.dumps({"state": state}, separators=(",", ":"))


class FeatureTest(unittest.TestCase):
    def world(self, **kwargs):
        return harness.Harness(BINARY, **kwargs)

    def wait_for_setup(self, h):
        """Waits until setup has run its course: the running copy's start line is written and the
        tray is built."""

        def started():
            return any((m := START_LINE.match(l)) and int(m.group(1)) == h.program.pid for l in h.log_lines())

        h.wait_for(started, START_TIMEOUT, "the start line of the running copy")
        return h.tray_item(timeout=START_TIMEOUT)

    def assert_api_form(self, h, request):
        """The desktop API's common form: the session cookie, then the origin, then (for a POST)
        the content type, and no header of the program's own besides."""
        own = [(name, value) for name, value in request["headers"]
               if name.lower() not in ("host", "content-length")]
        expected = [("Cookie", f"tolvek_session={h.session}"), ("Origin", h.origin)]
        if request["method"] == "POST":
            expected.append(("Content-Type", "application/json"))
        self.assertEqual([(n.lower(), v) for n, v in own], [(n.lower(), v) for n, v in expected],
                         f"{request['method']} {request['path']}")

    def menu_labels(self, h, item=None):
        return [(e["type"], e["label"]) for e in h.tray_menu_entries(item)]


@unittest.skipUnless(BINARY, SKIP_REASON)
class ReminderTest(FeatureTest):
    def test_due_reminders_are_shown_reported_and_acknowledged_and_three_failed_rounds_warn_once(self):
        first = {"title": "Ліки о 12:00", "body": 'Take "the blue one"\nafter lunch', "tag": "tag-1"}
        second = {"title": 'Call "Olena"', "body": "Notes in C:\\calls\nline two", "tag": 'tag "2"'}
        third = {"title": "Після", "body": "round six", "tag": "tag-3"}
        # Round 1 answers two reminders; rounds 2 to 5 fail; round 6 answers one more, whose toast
        # comes after anything that round 5 sent.
        queue = [{"json": {"reminders": [first, second]}}, {"status": 500, "times": 4},
                 {"json": {"reminders": [third]}}]
        with self.world(webapp_config={"queues": {"GET /api/reminders/due": queue}}) as h:
            started = time.time()
            h.start_program()

            # ---- round 1: shown, reported, acknowledged
            ack = h.wait_for(lambda: h.requests("POST", "/api/reminders/ack"), START_TIMEOUT + ROUND,
                             "the acknowledgement of the first round")[0]
            polls = h.requests("GET", "/api/reminders/due")
            self.assertGreaterEqual(polls[0]["time"] - started, ROUND - 0.5,
                                    "the first poll follows the 30-second pause")
            self.assert_api_form(h, polls[0])

            reports = h.requests("POST", "/api/desktop/notifications")
            self.assertEqual([r["body"] for r in reports], [REMINDER_REPORT, REMINDER_REPORT])
            for report in reports:
                self.assert_api_form(h, report)
                self.assertGreater(report["time"], polls[0]["time"])
            self.assertEqual(ack["body"], '{"tags":["tag-1","tag \\"2\\""]}')
            self.assertEqual(json.loads(ack["body"]), {"tags": ["tag-1", 'tag "2"']})
            self.assert_api_form(h, ack)
            self.assertGreaterEqual(ack["time"], reports[-1]["time"], "the tags follow the toasts' reports")

            # The notification service hands the toasts over in the background.
            h.wait_for(lambda: len(h.notifications()) >= 2, 20, "the two reminders' toasts")
            shown = [(n["summary"], n["body"]) for n in h.notifications()]
            self.assertEqual(shown, [(first["title"], first["body"]), (second["title"], second["body"])])

            # ---- rounds 2 to 4 fail: the notice on the third failure
            notices = h.wait_for(
                lambda: [n for n in h.notifications() if n["summary"] == UNREACHABLE_TITLE],
                3 * ROUND + 45, "the notice after the third failed round")
            self.assertEqual(len(h.requests("GET", "/api/reminders/due")), 4)

            # ---- round 5 fails too: counted, with no second notice
            h.wait_for(lambda: any(l.endswith("(невдача 4)") for l in h.log_lines()), ROUND + 45,
                       "the fourth failure in the log")

            # ---- round 6: its reminder's toast, reported and acknowledged, after round 5's
            acks = h.wait_for(lambda: h.requests("POST", "/api/reminders/ack")[1:], ROUND + 45,
                              "the acknowledgement of round 6")
            self.assertEqual(json.loads(acks[0]["body"]), {"tags": ["tag-3"]})
            h.wait_for(lambda: len(h.notifications()) >= 4, 20, "round 6's toast")

            polls = h.requests("GET", "/api/reminders/due")
            self.assertEqual([p["status"] for p in polls], [200, 500, 500, 500, 500, 200])
            for earlier, later in zip(polls, polls[1:]):
                self.assertGreaterEqual(later["time"] - earlier["time"], ROUND - 0.5, "rounds 30 s apart")
            for poll in polls:
                self.assert_api_form(h, poll)
            self.assertEqual(len(h.requests("POST", "/api/reminders/ack")), 2, "failed rounds acknowledge nothing")
            self.assertEqual(len(h.requests("POST", "/api/desktop/notifications")), 3)

            failures = [l.split(" network: ", 1)[1] for l in h.log_lines() if " network: " in l]
            self.assertEqual(len(failures), 4, failures)
            detail = failures[0].removeprefix("the reminder request — ").removesuffix(" (невдача 1)")
            self.assertTrue(detail and detail != failures[0], failures)
            self.assertEqual(
                failures,
                [
                    f"the reminder request — {detail} (невдача 1)",
                    f"the reminder request — {detail} (невдача 2)",
                    f"the reminder request — {detail}",
                    f"the reminder request — {detail} (невдача 4)",
                ],
            )
            self.assertEqual(
                [(n["summary"], n["body"]) for n in h.notifications()],
                [(first["title"], first["body"]), (second["title"], second["body"]),
                 (UNREACHABLE_TITLE, f"the reminder request: {detail}"), (third["title"], third["body"])],
                "two reminders, one notice, and round 6's reminder",
            )

            self.assertIsNone(h.program.poll(), "the program goes on running")
            with open(h.log_path, encoding="utf-8", errors="replace") as f:
                self.assertNotIn(h.session, f.read(), "the log file holds the session cookie's value")
            self.assertNotIn(h.session, h.program_stderr())


@unittest.skipUnless(BINARY, SKIP_REASON)
class HotkeyTest(FeatureTest):
    def test_server_combination_toggles_the_window_and_a_page_load_with_hotkeys_syncs_again(self):
        with self.world() as h:
            h.start_program("--autostart")
            report = h.wait_for(lambda: h.requests("POST", "/api/desktop/hotkeys"), START_TIMEOUT,
                                "the report of the hotkey sync at start")[0]
            self.assertEqual(report["body"], hotkey_report(HOTKEY, True))
            self.assert_api_form(h, report)
            asked = h.requests("GET", "/api/desktop/hotkeys")
            self.assertEqual(len(asked), 1)
            self.assert_api_form(h, asked[0])
            h.wait_for(h.main_window, START_TIMEOUT, "the main window")
            self.assertFalse(h.main_window_viewable(), "an --autostart start keeps the window hidden")

            # Showing the hidden window reloads its page, which then asks for a sync.
            h.update_webapp(page_html=ASK_FOR_HOTKEY_SYNC)
            h.key(HOTKEY_KEYS)
            h.wait_for(h.main_window_viewable, 20, "the window shown by the hotkey")
            page = h.wait_for(lambda: [r for r in h.requests("GET", "/") if r["query"] == "hotkeys=1"], 30,
                              "the page load with ?hotkeys=1")[0]
            h.update_webapp(page_html="")
            reports = h.wait_for(lambda: h.requests("POST", "/api/desktop/hotkeys")[1:], 30,
                                 "the report of the sync asked for by the page")
            asked = h.requests("GET", "/api/desktop/hotkeys")
            self.assertEqual(len(asked), 2, "one more sync")
            self.assertGreater(asked[1]["time"], page["time"])
            self.assertEqual(reports[0]["body"], hotkey_report(HOTKEY, True))
            self.assertTrue(h.main_window_viewable(), "a press toggles once, its release does nothing")

            h.key(HOTKEY_KEYS)
            h.wait_for(lambda: not h.main_window_viewable(), 20, "the window hidden by the second press")
            h.key(HOTKEY_KEYS)
            h.wait_for(h.main_window_viewable, 20, "the window shown by the third press")
            self.assertEqual(len(h.requests("GET", "/api/desktop/hotkeys")), 2, "only page loads sync")
            self.assertEqual([n["body"] for n in h.notifications()], [], "no notice")

    def test_combination_held_by_another_client_is_reported_unregistered_with_the_busy_notice(self):
        with self.world() as h:
            h.hold_key_grab(HOTKEY_KEYS)
            h.start_program("--autostart")
            report = h.wait_for(lambda: h.requests("POST", "/api/desktop/hotkeys"), START_TIMEOUT,
                                "the report of the hotkey sync at start")[0]
            self.assertEqual(report["body"], hotkey_report(HOTKEY, False))
            notices = h.wait_for(lambda: h.notifications(), 20, "the busy-hotkey notice")
            self.assertEqual([(n["summary"], n["body"]) for n in notices], [("Tolvek", BUSY_BODY)])
            self.assertTrue(
                any(f" the hotkey ({HOTKEY}) could not be registered: " in l for l in h.log_lines()),
                h.log_lines(),
            )

            # The other client keeps the keys: the program never sees them. Once the other client
            # has the press, the program cannot have it (a grabbed key goes to one client).
            h.wait_for(h.main_window, START_TIMEOUT, "the main window")
            h.key(HOTKEY_KEYS)
            h.wait_for(lambda: h.held_key_presses() == 1, 20, "the press at the other client")
            self.assertFalse(h.main_window_viewable())
            self.assertIsNone(h.program.poll())

    def test_a_wayland_session_runs_on_x11_quietly_and_reports_the_hotkey_unregistered(self):
        # XWayland gives the session an X display; its grabs hear keys only while one of its
        # windows has the focus, so the program registers no hotkey there.
        with self.world() as h:
            # As a Wayland session starts it: no platform named, so the program picks X11 itself.
            h.start_program("--autostart", unset=("QT_QPA_PLATFORM",), XDG_SESSION_TYPE="wayland",
                            WAYLAND_DISPLAY="wayland-0")
            report = h.wait_for(lambda: h.requests("POST", "/api/desktop/hotkeys"), START_TIMEOUT,
                                "the report of the hotkey sync at start")[0]
            self.assertEqual(report["body"], hotkey_report(HOTKEY, False))
            said = [l.split(" ", 1)[1] for l in h.log_lines() if " could not be registered: " in l]
            self.assertEqual(said, [f"the hotkey ({HOTKEY}) could not be registered: "
                                    "global hotkeys need an X11 session, and this is a Wayland one"])

            # The window is an X11 one all the same, and Qt never went looking for Wayland.
            h.wait_for(h.main_window, START_TIMEOUT, "the main window")
            h.key(HOTKEY_KEYS)
            time.sleep(1)
            self.assertFalse(h.main_window_viewable(), "the combination does nothing")
            self.assertNotIn("qt.qpa.plugin", h.program_stderr())
            self.assertNotIn('"wayland"', h.program_stderr())
            self.assertIsNone(h.program.poll())

    def test_closing_the_window_hides_it_and_explains_the_tray_once(self):
        with self.world() as h:
            h.start_program()
            item = self.wait_for_setup(h)
            h.wait_for(h.main_window_viewable, START_TIMEOUT, "the window shown at start")
            marker = os.path.join(h.app_data_dir, "tray-hint-shown")
            self.assertFalse(os.path.exists(marker))

            h.close_window(h.main_window())
            h.wait_for(lambda: not h.main_window_viewable(), 20, "the window hidden by the close")
            hints = h.wait_for(lambda: h.notifications(), 20, "the tray hint")
            self.assertEqual([(n["summary"], n["body"]) for n in hints], [("Tolvek", TRAY_HINT_BODY)])
            # No icon theme of the run's has the icon: the picture goes along instead of its name.
            self.assertEqual(hints[0]["app_icon"], "")
            self.assertEqual(hints[0]["hints"]["image-data"][:2], [128, 128])
            h.wait_for(lambda: os.path.exists(marker), 10, "the tray-hint marker")
            with open(marker, "rb") as f:
                self.assertEqual(f.read(), TRAY_HINT_MARKER)
            self.assertIsNone(h.program.poll(), "closing the window does not end the program")

            h.click_tray_menu("Show Tolvek", item)
            h.wait_for(h.main_window_viewable, 20, "the window shown again")
            h.close_window(h.main_window())
            h.wait_for(lambda: not h.main_window_viewable(), 20, "the window hidden by the second close")
            # Shown again, the page asks for the test toast: its notice follows any second hint.
            h.update_webapp(page_html=ASK_FOR_TEST_TOAST)
            h.click_tray_menu("Show Tolvek", item)
            h.wait_for(lambda: len(h.notifications()) >= 2, 30, "the test toast")
            self.assertEqual([(n["summary"], n["body"]) for n in h.notifications()],
                             [("Tolvek", TRAY_HINT_BODY), TEST_TOAST], "the hint comes once")
            self.assertIsNone(h.program.poll())


@unittest.skipUnless(BINARY, SKIP_REASON)
@unittest.skipUnless(KEY_DIR, UPDATE_SKIP_REASON)
class UpdateTest(FeatureTest):
    def setUp(self):
        # A named key folder that cannot sign is a broken build, not a reason to skip.
        self.assertTrue(os.path.isfile(SECRET_KEY), f"no secret update key at {SECRET_KEY}")
        self.assertTrue(shutil.which("minisign"), "minisign is not installed")

    def publish_update(self, h, installer, served=None):
        """Signs the installer bytes with the trusted key and has the web app offer them as 0.3.0;
        served: other bytes to hand out under that signature."""
        path = os.path.join(h.work, "installer-0.3.0")
        with open(path, "wb") as f:
            f.write(installer)
        signature_path = path + ".minisig"
        signed = subprocess.run(
            ["minisign", "-S", "-s", SECRET_KEY, "-m", path, "-x", signature_path,
             "-t", f"tolvek {UPDATE_VERSION} for the end-to-end tests"],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60,
        )
        self.assertEqual(signed.returncode, 0, f"minisign could not sign: {signed.stderr}")
        with open(signature_path, "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        if served is not None:
            with open(path, "wb") as f:
                f.write(served)
        h.update_webapp(
            manifest={
                "version": UPDATE_VERSION,
                "notes": "Test release",
                "pub_date": "2026-12-16T00:00:00Z",
                "platforms": {
                    "linux-x86_64": {"url": h.origin + INSTALLER_PATH, "signature": signature},
                },
            },
            files={INSTALLER_PATH: path},
        )

    def trace_installer(self, trace):
        """A stand-in installer: writes how it was started to the trace file, then ends with 0."""
        quoted = shlex.quote(trace)
        return (
            "#!/bin/sh\n"
            "{\n"
            '  for arg in "$@"; do printf \'arg %s\\n\' "$arg"; done\n'
            '  printf \'folder %s\\n\' "$(stat -c %a "$(dirname "$0")")"\n'
            f"}} > {quoted}.part && mv {quoted}.part {quoted}\n"
            "exit 0\n"
        ).encode()

    def wait_for_ready_notice(self, h):
        return h.wait_for(lambda: [n for n in h.notifications() if n["summary"] == READY_TITLE],
                          START_TIMEOUT, "the Update ready notice")

    def test_restart_to_update_runs_the_installer_and_the_next_start_shows_the_window(self):
        with self.world() as h:
            trace = os.path.join(h.work, "installer-trace.txt")
            self.publish_update(h, self.trace_installer(trace))
            program = h.start_program("--autostart")
            item = self.wait_for_setup(h)

            notices = self.wait_for_ready_notice(h)
            self.assertEqual([n["body"] for n in notices], [READY_BODY])
            self.assertEqual(self.menu_labels(h, item),
                             [("standard", "Restart to update"), ("separator", "")] + TRAY_MENU)
            self.assertTrue(h.tray_menu_entries(item)[0]["enabled"])
            self.assertFalse(os.path.exists(trace), "nothing runs before it is chosen")

            h.click_tray_menu("Restart to update", item)
            self.assertEqual(h.wait_program_exit(30), 0)
            h.wait_for(lambda: os.path.exists(trace), 20, "the installer's trace")
            with open(trace, encoding="utf-8") as f:
                lines = f.read().splitlines()
            args = [l.removeprefix("arg ") for l in lines if l.startswith("arg ")]
            self.assertEqual(len(args), 5, lines)
            self.assertEqual((args[0], args[1], args[3], args[4]),
                             ("--passive", "--target", "--pid", str(program.pid)))
            self.assertEqual(os.path.realpath(args[2]), os.path.realpath(BINARY))
            self.assertIn("folder 700", lines, "the installer runs from a private folder")
            marker = os.path.join(h.app_data_dir, "show-after-update")
            with open(marker, "rb") as f:
                self.assertEqual(f.read(), SHOW_AFTER_UPDATE_MARKER)

            # The next start (the installer's job, done here by hand) shows its window.
            h.configure_webapp()
            h.start_program("--autostart")
            self.wait_for_setup(h)
            h.wait_for(h.main_window_viewable, START_TIMEOUT, "the window shown after the update")
            self.assertFalse(os.path.exists(marker), "the start takes the marker")

    def test_installer_with_a_bad_signature_is_not_offered(self):
        with self.world() as h:
            trace = os.path.join(h.work, "installer-trace.txt")
            installer = self.trace_installer(trace)
            tampered = installer.replace(b"exit 0", b"exit 1")
            self.assertNotEqual(tampered, installer)
            self.publish_update(h, installer, served=tampered)
            h.start_program("--autostart")
            item = self.wait_for_setup(h)

            failure = h.wait_for(lambda: [l for l in h.log_lines() if " update: " in l], START_TIMEOUT,
                                 "the update line in the log")
            self.assertEqual(len(failure), 1, failure)
            self.assertIn("signature", failure[0])
            self.assertEqual(len(h.requests("GET", INSTALLER_PATH)), 1, "the installer was fetched")
            self.assertEqual([n for n in h.notifications() if n["summary"] == READY_TITLE], [])
            self.assertEqual(self.menu_labels(h, item), TRAY_MENU)
            self.assertFalse(os.path.exists(trace))
            self.assertIsNone(h.program.poll(), "the program goes on running")

    def test_installer_that_cannot_start_is_undone_and_stays_ready(self):
        with self.world() as h:
            self.publish_update(h, NOT_AN_EXECUTABLE)
            h.start_program("--autostart")
            item = self.wait_for_setup(h)
            self.wait_for_ready_notice(h)
            self.assertEqual(self.menu_labels(h, item)[0], ("standard", "Restart to update"))
            seen = len(h.tray_events())

            h.click_tray_menu("Restart to update", item)
            failed = h.wait_for(lambda: [n for n in h.notifications() if n["summary"] == NOT_STARTED_TITLE],
                                30, "the notice that the update did not start")
            self.assertEqual([n["body"] for n in failed], [NOT_STARTED_BODY])

            def back_in_the_tray():
                events = [e["event"] for e in h.tray_events()[seen:]]
                return "unregistered" in events and "registered" in events[events.index("unregistered"):]

            h.wait_for(back_in_the_tray, 20, "the tray icon hidden and shown again")
            item = h.tray_item()
            self.assertIsNone(h.program.poll(), "the program goes on running")
            self.assertTrue(
                any(" update: the installer did not start (" in l and l.endswith(")") for l in h.log_lines()),
                h.log_lines(),
            )
            self.assertFalse(os.path.exists(os.path.join(h.app_data_dir, "show-after-update")))
            self.assertEqual(self.menu_labels(h, item),
                             [("standard", "Restart to update"), ("separator", "")] + TRAY_MENU)

            # Still ready: choosing it again tries the same bytes, with no new download.
            h.click_tray_menu("Restart to update", item)
            h.wait_for(lambda: len([n for n in h.notifications() if n["summary"] == NOT_STARTED_TITLE]) == 2,
                       30, "the second try's notice")
            self.assertEqual(len(h.requests("GET", INSTALLER_PATH)), 1)
            self.assertIsNone(h.program.poll())


if __name__ == "__main__":
    unittest.main()
