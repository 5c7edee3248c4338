"""End-to-end scenarios of the program as a citizen of a Linux desktop, run on the built program:
its window's icon and class, the end by SIGTERM, SIGINT and SIGHUP, and a desktop without a tray.

    TOLVEK_E2E_BINARY=build/.../tolvek_e2e python3 -m unittest -v test_desktop

The program must be the end-to-end build, which shows the address that the
harness gives it (its own web app's).
"""

import fcntl
import os
import re
import shutil
import signal
import time
import unittest

import harness
from xembed_tray import XembedTray

BINARY = harness.binary_from_env()
SKIP_REASON = (
    "TOLVEK_E2E_BINARY does not name an executable program: build the tolvek_e2e target "
    "(the program that shows the test web app) and run through CTest, or set the variable"
)
START_LINE = re.compile(r"^\S+ start: Tolvek \S+ \(pid (\d+)\)$")
# Chromium under Xvfb with software rendering is slow on a loaded machine.
START_TIMEOUT = 60

NO_TRAY = "tray: no tray shows the icon ({}); closing the window ends Tolvek"
TRAY_BACK = "tray: a tray is there; closing the window hides it again"
TRAY_HINT_BODY = "Tolvek keeps running in the tray. To leave, choose Quit on its icon."
# The mark of the bundle icons, as ARGB: a white T on a violet rounded square.
WHITE = 0xFFFFFFFF
VIOLET = 0xFF5B4BC4
BUNDLE_ICONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources", "icons")


def near(argb, wanted, tolerance=24):
    """Whether two ARGB pixels are alike in every channel (a scaled icon blends a little)."""
    return all(abs((argb >> shift & 0xFF) - (wanted >> shift & 0xFF)) <= tolerance for shift in (0, 8, 16, 24))


def install_icons(h):
    """Installs the bundle icons in the session's hicolor theme, as the install rules do."""
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        folder = os.path.join(h.data_home, "icons", "hicolor", f"{size}x{size}", "apps")
        os.makedirs(folder, exist_ok=True)
        shutil.copyfile(os.path.join(BUNDLE_ICONS, name), os.path.join(folder, f"{harness.APP_ID}.png"))


def lock_is_free(h):
    """Whether the single-instance lock file can be taken, as a next start would."""
    path = os.path.join(h.runtime_dir, f"{harness.APP_ID}.lock")
    with open(path, "rb") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        fcntl.flock(f, fcntl.LOCK_UN)
        return True


def signal_pending(pid, number):
    """Whether the signal waits to be delivered to the process."""
    with open(f"/proc/{pid}/status") as f:
        masks = dict(line.split(":\t", 1) for line in f if line.startswith(("SigPnd", "ShdPnd")))
    return any(int(mask, 16) >> (number - 1) & 1 for mask in masks.values())


@unittest.skipUnless(BINARY, SKIP_REASON)
class DesktopTest(unittest.TestCase):
    def world(self, **kwargs):
        return harness.Harness(BINARY, **kwargs)

    def wait_for_start_line(self, h):
        def started():
            return any((m := START_LINE.match(l)) and int(m.group(1)) == h.program.pid for l in h.log_lines())

        h.wait_for(started, START_TIMEOUT, "the start line of the running copy")

    def wait_for_window(self, h):
        return h.wait_for(lambda: h.main_window_viewable() and h.main_window(), START_TIMEOUT, "the window shown")

    def tray_lines(self, h):
        return [l.split(" ", 1)[1] for l in h.log_lines() if " tray: " in l]

    def start_and_wait_for_the_tray(self, h, **env):
        """Starts the program and waits until its window shows and the tray is built; the window."""
        h.start_program(**env)
        self.wait_for_start_line(h)
        window = self.wait_for_window(h)
        h.wait_for(lambda: self.tray_lines(h), START_TIMEOUT, "the tray built")
        return window

    def test_window_carries_the_bundle_icons_and_the_identifier_as_its_class(self):
        with self.world() as h:
            h.start_program()
            self.wait_for_start_line(h)
            item = h.tray_item(timeout=START_TIMEOUT)
            window = self.wait_for_window(h)

            icons = h.window_icons(window)
            self.assertEqual(sorted(icons), [(32, 32), (128, 128), (256, 256)],
                             "every size of the bundle, for task bars and window switchers")
            for (size, _), pixels in icons.items():
                with self.subTest(size=size):
                    def at(u, v):
                        return pixels[int(v * size) * size + int(u * size)]

                    self.assertEqual(at(0, 0) >> 24, 0, "a clear corner")
                    self.assertEqual(at(0.5, 0.29), WHITE, "the T's bar")
                    self.assertEqual(at(0.25, 0.7), VIOLET, "the square")

            # The desktop finds the launcher and the icon by the class; the tray shows the product.
            self.assertEqual(h.window_class(window), (os.path.basename(BINARY), harness.APP_ID))
            properties = h.tray_item_properties(item)
            self.assertEqual((properties["Title"], properties["ToolTip"]["title"]), ("Tolvek", "Tolvek"))

    def assert_the_mark(self, pixels, size, what):
        """The bundle's mark in a square of ARGB pixels: a clear corner, the T's bar, the square."""

        def at(u, v):
            return pixels[int(v * size) * size + int(u * size)]

        self.assertLess(at(0, 0) >> 24, 0x20, f"{what}: a clear corner")
        self.assertTrue(near(at(0.5, 0.29), WHITE), f"{what}: the T's bar, {at(0.5, 0.29):08x}")
        self.assertTrue(near(at(0.25, 0.7), VIOLET), f"{what}: the square, {at(0.25, 0.7):08x}")

    def test_tray_icon_and_notifications_carry_the_icon_sharp_at_many_sizes(self):
        for installed in (False, True):
            with self.subTest(installed=installed), self.world() as h:
                if installed:
                    install_icons(h)
                h.start_program()
                self.wait_for_start_line(h)
                item = h.tray_item(timeout=START_TIMEOUT)
                window = self.wait_for_window(h)

                properties = h.tray_item_properties(item)
                pixmaps = properties["IconPixmap"]
                sizes = sorted(p["width"] for p in pixmaps)
                self.assertGreaterEqual(len(sizes), 3, sizes)
                self.assertGreaterEqual(sizes[-1], 64, "a large panel or a scaled screen has its pixels")
                self.assertIn(16, sizes, "the window icon's own size")
                for pixmap in pixmaps:
                    size = pixmap["width"]
                    self.assertEqual(pixmap["height"], size)
                    self.assertEqual(len(pixmap["argb"]), size * size)
                    self.assertGreater(len(set(pixmap["argb"])), 2, f"{size} px: drawn, not one colour")
                    if size >= 32:  # drawn from a bundle image of its size or larger
                        self.assert_the_mark(pixmap["argb"], size, f"the {size} px tray pixmap")
                # The theme's name only where the theme has the icon: a tray host would draw a
                # broken image for a name it cannot find.
                self.assertEqual(properties["IconName"], harness.APP_ID if installed else "")

                # Closing the window shows the tray hint, with the picture itself.
                h.close_window(window)
                hint = h.wait_for(h.notifications, 20, "the tray hint")[0]
                self.assertEqual(hint["body"], TRAY_HINT_BODY)
                self.assertEqual(hint["app_icon"], harness.APP_ID if installed else "")
                width, height, stride, alpha, bits, channels, data = hint["hints"]["image-data"]
                self.assertEqual((width, height, stride, alpha, bits, channels), (128, 128, 512, True, 8, 4))
                rgba = h.notification_bytes(data)
                self.assertEqual(len(rgba), 128 * 512)
                argb = [int.from_bytes(rgba[i + 3 : i + 4] + rgba[i : i + 3], "big") for i in range(0, len(rgba), 4)]
                self.assert_the_mark(argb, 128, "the notification's image")
                h.click_tray_menu("Quit", item)
                self.assertEqual(h.wait_program_exit(30), 0)

    def test_end_signals_end_as_quit_does_and_the_next_start_has_the_cookie_set_just_before(self):
        # The page stores a cookie named after the run, then tells the server it has.
        noting = ("<script>addEventListener('load', () => {{ "
                  "document.cookie = 'note={run}; max-age=86400; path=/'; fetch('/noted?{run}'); }});</script>")
        runs = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]
        with self.world() as h:
            previous = None
            for number in runs + [None]:
                run = number.name if number else "last"
                h.update_webapp(page_html=noting.format(run=run))
                started = time.time()
                program = h.start_program()
                self.wait_for_start_line(h)
                noted = h.wait_for(lambda: [r for r in h.requests("GET", "/noted") if r["query"] == run],
                                   START_TIMEOUT, f"the page of run {run} storing its cookie")
                if previous:
                    first_page = [r for r in h.requests("GET", "/") if r["time"] >= started][0]
                    self.assertIn(f"note={previous}", h.header(first_page, "Cookie") or "",
                                  f"the cookie stored a second before {previous} came back")
                if number is None:
                    break
                with self.subTest(number.name):
                    self.assertIn(f"note={run}", h.header(noted[0], "Cookie"))
                    time.sleep(1)  # the cookie is a second old when the signal comes
                    os.kill(program.pid, number)
                    self.assertEqual(h.wait_program_exit(30), 0)
                    said = [l.split(" ", 1)[1] for l in h.log_lines() if " signal: " in l]
                    self.assertEqual(said[-1], f"signal: {number.name}, ending as Quit does")
                    self.assertTrue(lock_is_free(h), "the single-instance lock is released")
                previous = run
            h.click_tray_menu("Quit")
            self.assertEqual(h.wait_program_exit(30), 0)

    def test_a_second_signal_ends_at_once_when_the_first_end_cannot_go_on(self):
        with self.world() as h:
            program = h.start_program()
            self.wait_for_start_line(h)
            h.tray_item(timeout=START_TIMEOUT)
            # A second start holds the main thread: the first signal's end waits for it.
            held = h.run_program("--debug-hold-main", timeout=30)
            self.assertEqual(held.returncode, 0, held.stderr)
            h.wait_for(lambda: any(" debug: holding the main thread" in l for l in h.log_lines()), 20,
                       "the main thread held")
            os.kill(program.pid, signal.SIGTERM)
            h.wait_for(lambda: not signal_pending(program.pid, signal.SIGTERM), 10, "the first SIGTERM taken")
            os.kill(program.pid, signal.SIGTERM)
            sent = time.monotonic()
            self.assertEqual(h.wait_program_exit(10), 128 + signal.SIGTERM)
            self.assertLess(time.monotonic() - sent, 5, "long before the 20 s hold ends")
            self.assertEqual([l for l in h.log_lines() if " signal: " in l], [],
                             "the held main thread never got to the first one")

    def test_without_a_tray_closing_the_window_ends_the_program(self):
        cases = [
            ("no StatusNotifierWatcher", {}, "no StatusNotifierWatcher on the session bus and no XEmbed tray"),
            ("no session bus", {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"},
             "no session bus and no XEmbed tray"),
        ]
        for name, env, why in cases:
            with self.subTest(name), self.world(tray=False) as h:
                window = self.start_and_wait_for_the_tray(h, **env)
                self.assertEqual(self.tray_lines(h), [NO_TRAY.format(why)], "said once")

                h.close_window(window)
                self.assertEqual(h.wait_program_exit(30), 0)
                self.assertEqual(h.notifications(), [], "no tray hint without a tray")
                self.assertFalse(os.path.exists(os.path.join(h.app_data_dir, "tray-hint-shown")))

    def test_a_tray_that_appears_later_gets_the_icon_and_closing_hides_the_window_again(self):
        with self.world(tray=False) as h:
            self.start_and_wait_for_the_tray(h)

            h.start_watcher()
            item = h.tray_item(timeout=30)
            h.wait_for(lambda: TRAY_BACK in self.tray_lines(h), 20, "the tray noticed")
            self.assertEqual(self.tray_lines(h), [NO_TRAY.format(
                "no StatusNotifierWatcher on the session bus and no XEmbed tray"), TRAY_BACK])
            self.assertEqual(h.tray_item_properties(item)["Title"], "Tolvek")

            h.close_window(h.main_window())
            h.wait_for(lambda: not h.main_window_viewable(), 20, "the window hidden by the close")
            hints = h.wait_for(h.notifications, 20, "the tray hint")
            self.assertEqual([n["body"] for n in hints], [TRAY_HINT_BODY])
            self.assertIsNone(h.program.poll(), "closing the window does not end the program")
            h.click_tray_menu("Quit", item)
            self.assertEqual(h.wait_program_exit(30), 0)

    def test_an_xembed_tray_is_followed_as_it_comes_goes_and_comes_back(self):
        # Without a StatusNotifierWatcher the icon goes to an XEmbed tray; the
        # program learns of one from the display's own messages.
        with self.world(tray=False) as h:
            self.start_and_wait_for_the_tray(h)
            gone = NO_TRAY.format("no XEmbed tray")
            expected = [NO_TRAY.format("no StatusNotifierWatcher on the session bus and no XEmbed tray")]
            for _ in range(2):
                with XembedTray(h.display):
                    expected.append(TRAY_BACK)
                    h.wait_for(lambda: self.tray_lines(h) == expected, 20, "the XEmbed tray noticed")
                expected.append(gone)
                h.wait_for(lambda: self.tray_lines(h) == expected, 20, "the tray's end noticed")

            h.close_window(h.main_window())
            self.assertEqual(h.wait_program_exit(30), 0, "without the tray closing the window ends it")


if __name__ == "__main__":
    unittest.main()
