"""End-to-end scenarios of a web application that answers with hostile texts, on the built program.

    TOLVEK_E2E_BINARY=build/.../tolvek_e2e python3 -m unittest -v test_hostile

Every answer of the desktop API carries line feeds, NUL, terminal escapes,
bytes that are not UTF-8 or ten mebibytes: each one gives at most one short
line in wrapper.log, with no NUL or escape byte, and the earlier lines stay in
the file. Typing keys without Ctrl, Alt or Super are not taken from the other
programs; F9 alone is. The reminder scenario waits the poll's real 30 s a
round, so it takes about three minutes.
"""

import json
import os
import re
import time
import unittest

import harness
from test_features import BINARY, ROUND, SKIP_REASON, START_LINE, START_TIMEOUT, FeatureTest

STAMP = re.compile(rb"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ")
# A stamp, a space, a line's text of at most 4,096 bytes and the mark of a cut.
LONGEST_LINE = 21 + 4096 + len(" ... (10485760 more bytes cut)")
TEN_MEBIBYTES = 10 * 1024 * 1024
NOT_TAKEN = ('" types or edits text in other programs, so it needs Ctrl, Alt or Super with it '
             "(Shift alone is not enough)")
REPLACEMENT = "\ufffd"
# Asks for a hotkey sync on every load, a moment after the last one.
KEEP_ASKING_FOR_SYNCS = ('<script>setTimeout(function () { location.replace("/?hotkeys=" + Date.now()); },'
                         " 500);</script>")


def reported(request):
    """(combo, registered) of a hotkey report."""
    state = json.loads(json.loads(request["body"])["state"])
    return state["toggleMain"]["combo"], state["toggleMain"]["registered"]


class HostileTest(FeatureTest):
    def write_answer(self, h, name, data):
        """A file the web app answers with, as application/json."""
        path = os.path.join(h.work, name)
        with open(path, "wb") as f:
            f.write(data)
        return {"file": path, "content_type": "application/json"}

    def log_bytes(self, h):
        with open(h.log_path, "rb") as f:
            return f.read()

    def assert_log_holds_one_short_line_each(self, h):
        """No NUL or escape byte, every line stamped and bounded, the start line still there."""
        data = self.log_bytes(h)
        self.assertNotIn(b"\x00", data)
        self.assertNotIn(b"\x1b", data)
        lines = data.split(b"\n")
        self.assertEqual(lines[-1], b"", "the file ends with a line feed")
        for line in lines[:-1]:
            self.assertRegex(line, STAMP, "every line starts with its stamp: nothing is forged")
            self.assertLessEqual(len(line), LONGEST_LINE, line[:200])
        starts = [l for l in lines if START_LINE.match(l.decode("utf-8", "replace"))]
        self.assertEqual(len(starts), 1, "the start line stays in the file")
        self.assertFalse(os.path.exists(h.log_path.replace("wrapper.log", "wrapper.1.log")),
                         "no answer pushed the history out of the file")

    def log_texts(self, h):
        """The lines' texts after their stamps."""
        return [l.split(" ", 1)[1] for l in self.log_bytes(h).decode("utf-8").splitlines()]


@unittest.skipUnless(BINARY, SKIP_REASON)
class HostileHotkeyTest(HostileTest):
    def test_server_texts_give_one_short_line_each_and_typing_keys_stay_with_other_programs(self):
        many_modifiers = "Ctrl+" * 2_000_000 + "K"  # just under 10 MiB with its JSON
        cases = [
            # (the answer, the combination tried, registered, the registration line)
            ({"json": {"toggleMain": "Ctrl+Alt+K\nforged line"}}, "Ctrl+Alt+K\nforged line", False,
             'the hotkey (Ctrl+Alt+K?forged line) could not be registered: the hotkey '
             '"Ctrl+Alt+K?forged line" cannot be read: it contains a space'),
            ({"json": {"toggleMain": "Ctrl+Alt+K\u0000Shift"}}, "Ctrl+Alt+K\u0000Shift", False,
             'the hotkey (Ctrl+Alt+K?Shift) could not be registered: the hotkey "Ctrl+Alt+K?Shift" '
             'cannot be read: "K?Shift" is neither a modifier nor a key name'),
            ({"json": {"toggleMain": "Ctrl+Alt+\u001b[2JK"}}, "Ctrl+Alt+\u001b[2JK", False,
             'the hotkey (Ctrl+Alt+?[2JK) could not be registered: the hotkey "Ctrl+Alt+?[2JK" '
             'cannot be read: "?[2JK" is neither a modifier nor a key name'),
            ("not utf-8", "Ctrl+Alt+S", True,
             "hotkeys: the answer could not be read (the answer's body is not UTF-8 text)"),
            ("many modifiers", many_modifiers, False,
             "the hotkey (" + "Ctrl+" * 12 + 'Ctrl...) could not be registered: the hotkey "'
             + "Ctrl+" * 12 + 'Ctrl..." cannot be read: the modifier "Ctrl" is given twice'),
            ("over ten mebibytes", "Ctrl+Alt+S", True,
             f"hotkeys: the answer could not be read (the answer's body is over {TEN_MEBIBYTES} bytes)"),
        ]
        for key, name in [("K", "K"), ("Space", "Space"), ("Enter", "Enter"), ("Shift+A", "A")]:
            cases.append(({"json": {"toggleMain": key}}, key, False,
                          f'the hotkey ({key}) could not be registered: the hotkey "{key}" is not taken: "'
                          f"{name}{NOT_TAKEN}"))
        cases.append(({"json": {"toggleMain": "F9"}}, "F9", True, None))

        with self.world() as h:
            files = {
                "not utf-8": self.write_answer(h, "not-utf8.json", b'{"toggleMain":"Ctrl+Alt+K\xff\xfe"}'),
                "many modifiers": self.write_answer(
                    h, "many-modifiers.json", json.dumps({"toggleMain": many_modifiers}).encode()),
                "over ten mebibytes": self.write_answer(
                    h, "too-large.json", b'{"toggleMain":"' + b"x" * TEN_MEBIBYTES + b'"}'),
            }
            queue = [files[answer] if isinstance(answer, str) else answer for answer, *_ in cases]
            # Once the queue is used up, F9 stays the server's choice.
            h.configure_webapp(queues={"GET /api/desktop/hotkeys": queue}, hotkeys={"toggleMain": "F9"},
                               page_html=KEEP_ASKING_FOR_SYNCS)
            h.start_program()
            self.wait_for_setup(h)

            def reports_of_the_queue():
                """The report of each sync that took a queued answer, in order (GETs and POSTs alternate)."""
                gets = h.requests("GET", "/api/desktop/hotkeys")[: len(cases)]
                posts = h.requests("POST", "/api/desktop/hotkeys")
                paired = []
                for get in gets:
                    after = [p for p in posts if p["time"] >= get["time"]]
                    if not after:
                        return None
                    paired.append(after[0])
                return paired if len(paired) == len(cases) else None

            reports = h.wait_for(reports_of_the_queue, START_TIMEOUT + 40 * len(cases),
                                 "the reports of the syncs that took the hostile answers")
            h.update_webapp(page_html="")
            self.assertEqual([reported(r) for r in reports],
                             [(combination, registered) for _, combination, registered, _ in cases])

            texts = self.log_texts(h)
            for _, _, _, line in cases:
                if line is not None:
                    self.assertEqual(texts.count(line), 1, line)
            self.assertFalse([t for t in texts if t.startswith("forged line")], "no forged line")
            self.assert_log_holds_one_short_line_each(h)
            self.assertIsNone(h.program.poll())

            # F9 alone is taken: a press toggles the window (a sync that runs
            # meanwhile leaves a moment without the hotkey, so press again then).
            def hidden_by_f9():
                h.key("F9")
                deadline = time.monotonic() + 3
                while time.monotonic() < deadline:
                    if not h.main_window_viewable():
                        return True
                    time.sleep(0.2)
                return False

            h.wait_for(h.main_window_viewable, START_TIMEOUT, "the window shown at start")
            h.wait_for(hidden_by_f9, 60, "the window hidden by F9")


@unittest.skipUnless(BINARY, SKIP_REASON)
class HostileReminderTest(HostileTest):
    def test_server_texts_give_one_short_line_each_and_a_restarted_notification_server_shows_the_next(self):
        first = {"title": "Ліки\u0000о 12:00\u001b[31m", "body": "line one\nline two\u0000tail\u009b",
                 "tag": "t-1"}
        later = {"title": "After the restart", "body": "shown", "tag": "t-2"}
        with self.world() as h:
            queue = [
                {"json": {"reminders": [first]}},
                self.write_answer(h, "not-utf8.json", b'{"reminders":[{"title":"a\xff"}]}'),
                self.write_answer(h, "too-large.json",
                                  b'{"reminders":[{"title":"' + b"x" * TEN_MEBIBYTES + b'"}]}'),
                {"json": {"reminders": [later]}},
            ]
            h.configure_webapp(queues={"GET /api/reminders/due": queue})
            h.start_program()
            self.wait_for_setup(h)

            # ---- round 1: control characters reach the toast replaced, not cut
            shown = h.wait_for(h.notifications, START_TIMEOUT + ROUND, "the first reminder's toast")
            self.assertEqual([(n["summary"], n["body"]) for n in shown], [
                (f"Ліки{REPLACEMENT}о 12:00{REPLACEMENT}[31m",
                 f"line one\nline two{REPLACEMENT}tail{REPLACEMENT}"),
            ])
            h.wait_for(lambda: h.requests("POST", "/api/reminders/ack"), 30, "the first acknowledgement")

            # ---- rounds 2 and 3: unreadable answers, one line each
            unreadable = [
                "network: the answer could not be read — the answer's body is not UTF-8 text (невдача 1)",
                f"network: the answer could not be read — the answer's body is over {TEN_MEBIBYTES} bytes "
                "(невдача 2)",
            ]
            h.wait_for(lambda: unreadable[1] in self.log_texts(h), 2 * ROUND + 45,
                       "the line of the answer over ten mebibytes")
            texts = self.log_texts(h)
            for line in unreadable:
                self.assertEqual(texts.count(line), 1, line)

            # ---- the notification server goes and comes back before round 4
            h.stop_notifications()
            h.start_notifications()
            again = h.wait_for(lambda: h.notifications()[1:], ROUND + 45, "the reminder after the restart")
            self.assertEqual([(n["summary"], n["body"]) for n in again], [(later["title"], later["body"])])
            acks = h.wait_for(lambda: h.requests("POST", "/api/reminders/ack")[1:], 30, "the second acknowledgement")
            self.assertEqual(json.loads(acks[0]["body"]), {"tags": ["t-2"]})
            self.assertEqual(
                [r["body"] for r in h.requests("POST", "/api/desktop/notifications")],
                ['{"error":null,"kind":"reminder","ok":true,"windows":"enabled"}'] * 2)

            self.assert_log_holds_one_short_line_each(h)
            self.assertIsNone(h.program.poll())


if __name__ == "__main__":
    unittest.main()
