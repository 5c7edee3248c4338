"""End-to-end scenarios of the main window on screens of several sizes, framed by a window
manager (Openbox) as on a desktop, run on the built program.

    TOLVEK_E2E_BINARY=build/.../tolvek_e2e python3 -m unittest -v test_screens

The program must be the end-to-end build, which shows the address that the
harness gives it (its own web app's). TOLVEK_E2E_KEEP=1 keeps each run's
folder with its screenshot (screen-<size>.png).
"""

import unittest

import harness

BINARY = harness.binary_from_env()
SKIP_REASON = (
    "TOLVEK_E2E_BINARY does not name an executable program: build the tolvek_e2e target "
    "(the program that shows the test web app) and run through CTest, or set the variable"
)
# Chromium under Xvfb with software rendering is slow on a loaded machine.
START_TIMEOUT = 90

WANTED = (1440, 900)
MINIMUM = (1154, 360)


@unittest.skipUnless(BINARY, SKIP_REASON)
class ScreenTest(unittest.TestCase):
    def test_the_window_with_its_frame_and_its_minimum_fits_every_screen(self):
        # name, screen in pixels, Qt's scale factor
        cases = [
            ("1920x1080", (1920, 1080), 1),
            ("1366x768", (1366, 768), 1),
            ("1024x768", (1024, 768), 1),
            ("1920x1080-scale-2", (1920, 1080), 2),
        ]
        for name, screen, scale in cases:
            with self.subTest(name), harness.Harness(BINARY, screen=screen, window_manager=True) as h:
                h.start_program(**({"QT_SCALE_FACTOR": str(scale)} if scale != 1 else {}))
                h.wait_for_app_page(START_TIMEOUT)
                window = h.main_window()
                left, right, top, bottom = h.wait_for(lambda: h.frame_extents(window), 20, "the frame")
                self.assertGreater(top, left, "the window manager gave it a title bar")
                h.save_screenshot(h.screenshot(), f"screen-{name}")

                # The frame, title bar and buttons included, lies wholly on the screen.
                frame = (window["x"] - left, window["y"] - top,
                         window["x"] + window["width"] + right, window["y"] + window["height"] + bottom)
                self.assertGreaterEqual(frame[0], 0, (frame, window))
                self.assertGreaterEqual(frame[1], 0, (frame, window))
                self.assertLessEqual(frame[2], screen[0], (frame, window))
                self.assertLessEqual(frame[3], screen[1], (frame, window))

                # So would the window at its smallest: the user can make it fit, and maximise it.
                room = (screen[0] - left - right, screen[1] - top - bottom)
                minimum = h.minimum_size(window)
                self.assertLessEqual(minimum[0], room[0], minimum)
                self.assertLessEqual(minimum[1], room[1], minimum)

                wanted = (WANTED[0] * scale, WANTED[1] * scale)
                if wanted[0] <= room[0] and wanted[1] <= room[1]:
                    # Nothing changes where the configured size fits: its size, in the middle.
                    self.assertEqual((window["width"], window["height"]), wanted)
                    self.assertEqual(minimum, (MINIMUM[0] * scale, MINIMUM[1] * scale))
                    middle = ((frame[0] + frame[2]) / 2, (frame[1] + frame[3]) / 2)
                    self.assertLessEqual(abs(middle[0] - screen[0] / 2), 1, frame)
                    self.assertLessEqual(abs(middle[1] - screen[1] / 2), 1, frame)
                else:
                    # Shrunk to the screen, not further: the frame fills it, up to the rounding
                    # of a scaled frame to whole logical pixels.
                    self.assertLessEqual(screen[0] - (frame[2] - frame[0]), 2 * scale, frame)
                    self.assertLessEqual(screen[1] - (frame[3] - frame[1]), 2 * scale, frame)
                    self.assertEqual(minimum[1], MINIMUM[1] * scale, "the height's minimum fits as it is")
                    self.assertGreaterEqual(minimum[0], min(MINIMUM[0] * scale, room[0] - 2 * scale),
                                            "the configured minimum width where it fits, else the room")


if __name__ == "__main__":
    unittest.main()
