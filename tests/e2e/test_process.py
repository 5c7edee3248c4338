"""End-to-end scenarios of the process itself, run on the built program: an
end signal at any moment of the start, a log folder that was weak before the
program came, connections to the single-instance socket that send nothing.

    TOLVEK_E2E_BINARY=build/.../tolvek_e2e python3 -m unittest -v test_process
"""

import os
import re
import shutil
import signal
import socket
import stat
import threading
import time
import unittest

import harness

BINARY = harness.binary_from_env()
SKIP_REASON = "TOLVEK_E2E_BINARY does not name the end-to-end build of the program"

START_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ start: Tolvek 0\.2\.14 \(pid (\d+)\)$")
START_TIMEOUT = 60
NOBODY = 65534


def catches(pid, number):
    """Whether the process has a handler for the signal (its SigCgt mask), None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) & (1 << (number - 1)))
    except (FileNotFoundError, ProcessLookupError):
        return None
    return False


class Holder:
    """Connections of the same user to the single-instance socket that send nothing, or a
    part of a message, and stay; one that the program drops is opened again at once."""

    def __init__(self, path, count):
        self.path = path
        self.count = count
        self.stopped = threading.Event()
        self.opened = 0
        self.thread = threading.Thread(target=self.run, daemon=True)

    def connect(self, index):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.path)
        # Nothing, half a header, or the magic and a length with no payload after it.
        s.sendall([b"", b"TLV", b"TLVK\x40\x00\x00\x00"][index % 3])
        self.opened += 1
        return s

    def run(self):
        sockets = [self.connect(i) for i in range(self.count)]
        self.ready.set()
        while not self.stopped.is_set():
            for i, s in enumerate(sockets):
                s.setblocking(False)
                try:
                    gone = s.recv(1) == b""
                except BlockingIOError:
                    gone = False
                except OSError:
                    gone = True
                if gone:
                    s.close()
                    sockets[i] = self.connect(i)
            time.sleep(0.05)
        for s in sockets:
            s.close()

    def __enter__(self):
        self.ready = threading.Event()
        self.thread.start()
        if not self.ready.wait(10):
            raise AssertionError("the holder could not connect")
        return self

    def __exit__(self, *exc):
        self.stopped.set()
        self.thread.join(10)
        return False


@unittest.skipUnless(BINARY, SKIP_REASON)
class ProcessTest(unittest.TestCase):
    def wait_for_start_line(self, h):
        return h.wait_for(lambda: [l for l in h.log_lines() if START_LINE.match(l)], START_TIMEOUT,
                          "the start line")

    def forget_the_runs_before(self, h):
        for folder in (h.app_data_dir, os.path.join(h.state_home, harness.APP_ID),
                       os.path.join(h.cache_home, harness.APP_ID)):
            shutil.rmtree(folder, ignore_errors=True)

    def test_end_signal_at_any_moment_of_the_start_ends_cleanly(self):
        # From the first instruction of main the signal is the program's: before anything exists
        # that an end could lose it ends with 128 + 15 and has written nothing, afterwards as Quit
        # does, with 0. The dynamic loader runs before main; on a machine so loaded that it takes
        # longer than 0.1 s the signal goes as soon as the program's own code runs.
        delays = [0.1, 0.2, 0.35, 0.5, 0.75, 1.0, 1.5, 2.5, 4.0]
        seen = {}
        with harness.Harness(BINARY) as h:
            for delay in delays:
                with self.subTest(delay=delay):
                    self.forget_the_runs_before(h)
                    spawned = time.monotonic()
                    program = h.start_program()
                    while catches(program.pid, signal.SIGTERM) is False:
                        time.sleep(0.002)
                    caught_at = time.monotonic() - spawned
                    time.sleep(max(0.0, delay - caught_at))
                    os.kill(program.pid, signal.SIGTERM)
                    code = h.wait_program_exit(30)
                    self.assertIn(code, (0, 128 + signal.SIGTERM),
                                  f"never the signal's own death (caught {caught_at:.3f} s after spawn)")
                    if code != 0:
                        self.assertEqual(h.log_lines(), [], "nothing written: no log")
                        self.assertFalse(os.path.exists(os.path.join(h.app_data_dir, "webview")),
                                         "nothing written: no web-view storage")
                    seen[delay] = (code, round(caught_at, 3))
            # The last starts were far enough in to end as Quit does.
            self.assertEqual(seen[delays[-1]][0], 0, seen)
            print("end signal after delay -> (exit code, handler there after s):", seen)

    def test_log_folder_open_to_others_is_closed_and_another_users_is_not_used(self):
        logs = lambda h: os.path.join(h.state_home, harness.APP_ID, "logs")
        with self.subTest("the user's own, mode 0777"), harness.Harness(BINARY) as h:
            os.makedirs(logs(h))
            os.chmod(logs(h), 0o777)
            h.start_program()
            self.wait_for_start_line(h)
            self.assertEqual(stat.S_IMODE(os.stat(logs(h)).st_mode), 0o700)
            self.assertEqual(stat.S_IMODE(os.stat(h.log_path).st_mode), 0o600)

        with self.subTest("another user's"), harness.Harness(BINARY) as h:
            os.makedirs(logs(h))
            os.chmod(logs(h), 0o777)
            os.chown(logs(h), NOBODY, NOBODY)
            h.start_program()
            h.wait_for(lambda: "start: Tolvek" in h.program_stderr(), START_TIMEOUT, "the start line on stderr")
            h.tray_item(timeout=START_TIMEOUT)
            said = [l for l in h.program_stderr().splitlines() if l.startswith("log: ")]
            self.assertEqual(said, [f"log: {logs(h)} belongs to another user (uid {NOBODY}); "
                                    "the log goes to standard error only"])
            self.assertEqual(os.listdir(logs(h)), [], "nothing is written into it")
            self.assertEqual(stat.S_IMODE(os.stat(logs(h)).st_mode), 0o777, "nor is it changed")
            h.click_tray_menu("Quit")
            self.assertEqual(h.wait_program_exit(30), 0)

    def test_data_folder_of_another_user_keeps_the_web_view_in_memory(self):
        with harness.Harness(BINARY) as h:
            os.makedirs(h.app_data_dir)
            os.chmod(h.app_data_dir, 0o777)
            os.chown(h.app_data_dir, NOBODY, NOBODY)
            h.start_program()
            self.wait_for_start_line(h)
            h.wait_for_app_page(START_TIMEOUT)
            said = [l for l in h.program_stderr().splitlines() if l.startswith("the data folder ")]
            self.assertEqual(said, [f"the data folder {h.app_data_dir} belongs to another user (uid {NOBODY}); "
                                    "the web view keeps its cookies and storage in memory only"])
            self.assertEqual(os.listdir(h.app_data_dir), [], "nothing is written into it")
            self.assertEqual(stat.S_IMODE(os.stat(h.app_data_dir).st_mode), 0o777, "nor is it changed")

    def test_idle_connections_to_the_single_instance_socket_hold_no_second_start_up(self):
        with harness.Harness(BINARY) as h:
            h.start_program("--autostart")
            self.wait_for_start_line(h)
            h.tray_item(timeout=START_TIMEOUT)
            socket_path = os.path.join(h.runtime_dir, harness.APP_ID + ".socket")
            with Holder(socket_path, 12) as holder:
                time.sleep(3)  # past the time in which the program drops an idle connection
                started = time.monotonic()
                second = h.run_program(timeout=30)
                took = time.monotonic() - started
                self.assertEqual(second.returncode, 0, second.stderr)
                self.assertLess(took, 5, "handed over at once, whatever the other connections do")
                h.wait_for_app_page(30)
                self.assertGreater(holder.opened, 12, "the idle connections were dropped and came back")
            self.assertIsNone(h.program.poll(), "the first instance goes on running")


if __name__ == "__main__":
    unittest.main()
