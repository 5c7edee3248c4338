"""End-to-end scenarios of the hang watchdog, run on the built program: the
debug hold of a second launch through warning, dump and relaunch; a stop of
the whole process that is no hang; the relaunch after the program's file was
replaced on disk; an end signal during the hold, which gets neither dump nor
new copy; links planted at the dump's and the log's names.

    TOLVEK_E2E_BINARY=build/.../tolvek_e2e python3 -m unittest -v test_hang

Each scenario waits out the watchdog's real times (15 s to the relaunch), so
they take a minute each.
"""

import contextlib
import os
import re
import secrets
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

import harness

BINARY = harness.binary_from_env()
SKIP_REASON = "TOLVEK_E2E_BINARY does not name the end-to-end build of the program"

STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ "
START_LINE = re.compile(STAMP + r"start: Tolvek 0\.2\.14 \(pid (\d+)\)(, after a hang of pid (\d+))?$")
HOLD_LINE = re.compile(STAMP + re.escape("debug: holding the main thread for 20s (--debug-hold-main)") + "$")
HOLD_PLACE = "the debug hold (--debug-hold-main)"
WARNING = re.compile(
    STAMP + r"hang: the main thread has not answered for (\d+)s; last entered: "
    + re.escape(HOLD_PLACE) + r" \((\d+)s ago\)$"
)
DUMPED = re.compile(STAMP + r"hang: minidump written — (/.*/hang-\d{8}-\d{6}\.dmp)$")
RESTART = re.compile(
    STAMP + r"hang: (\d+)s without an answer \(last entered: " + re.escape(HOLD_PLACE) + r"\) — restarting$"
)
STOPPED = re.compile(STAMP + r"hang: the process was stopped for (\d+)s; the count starts again$")
START_TIMEOUT = 60


@unittest.skipUnless(BINARY, SKIP_REASON)
class HangTest(unittest.TestCase):
    @contextlib.contextmanager
    def world(self, binary=BINARY):
        with harness.Harness(binary) as h:
            try:
                yield h
            finally:
                # A relaunched copy is in the first one's process group, which
                # the harness started, and outlives the first copy; a first
                # copy still running the harness stops itself.
                if h.program is not None and h.program.poll() is not None:
                    try:
                        os.killpg(h.program.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass

    # ---- helpers ---------------------------------------------------------------------

    def start_line(self, h, after_hang_of=None):
        for line in h.log_lines():
            match = START_LINE.match(line)
            if match and (match.group(3) and int(match.group(3))) == after_hang_of:
                return match
        return None

    def wait_for_setup(self, h):
        h.wait_for(lambda: self.start_line(h), START_TIMEOUT, "the start line")
        return h.tray_item(timeout=START_TIMEOUT)

    def wait_for_app_window(self, h, pid):
        def shown():
            window = h.main_window(pid)
            if not (window and window["viewable"]):
                return None
            return harness.app_page_drawn(h.screenshot(window))

        h.wait_for(shown, START_TIMEOUT, f"the window of pid {pid} showing the test app")

    def lines_matching(self, h, pattern):
        return [m for m in (pattern.match(line) for line in h.log_lines()) if m]

    def dumps(self, h):
        folder = os.path.dirname(h.log_path)
        return sorted(n for n in os.listdir(folder) if n.startswith("hang-") and n.endswith(".dmp"))

    def hold_until_relaunched(self, h):
        """The debug hold of a second launch, through to the first copy's end: (relaunched pid, hold started)."""
        old_pid = h.program.pid
        held_at = time.monotonic()
        second = h.run_program("--debug-hold-main", timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(h.wait_program_exit(40), 2, "the hung copy ends itself with code 2")
        # The exit code says the watchdog came first; the 20 s hold would
        # have ended in a recovery. The margin is the second copy's own start.
        self.assertLess(time.monotonic() - held_at, 25)
        new_start = h.wait_for(lambda: self.start_line(h, after_hang_of=old_pid), START_TIMEOUT,
                               "the start line of the relaunched copy")
        return int(new_start.group(1)), held_at

    # ---- the scenarios ---------------------------------------------------------------

    def test_debug_hold_warns_dumps_and_relaunches_a_copy_that_shows_its_window(self):
        with self.world() as h:
            marker = "tolvek-e2e-marker-" + secrets.token_hex(12)
            h.start_program("--autostart", TOLVEK_E2E_SECRET_MARKER=marker)
            self.wait_for_setup(h)
            self.assertFalse(h.main_window_viewable(), "an --autostart start keeps the window hidden")
            old_pid = h.program.pid

            new_pid, _ = self.hold_until_relaunched(h)
            lines = h.log_lines()
            hold = [i for i, line in enumerate(lines) if HOLD_LINE.match(line)]
            self.assertEqual(len(hold), 1, lines)
            after = lines[hold[0]:]
            warnings = [m for m in (WARNING.match(l) for l in after) if m]
            dumped = [m for m in (DUMPED.match(l) for l in after) if m]
            restarts = [m for m in (RESTART.match(l) for l in after) if m]
            self.assertEqual(len(warnings), 1, after)
            self.assertEqual(len(dumped), 1, after)
            self.assertEqual(len(restarts), 1, after)
            # In this order, at the watchdog's times (a check a second).
            order = [after.index(m.string) for m in (warnings[0], dumped[0], restarts[0])]
            self.assertEqual(order, sorted(order), after)
            self.assertIn(int(warnings[0].group(1)), (4, 5))
            self.assertIn(int(restarts[0].group(1)), (15, 16))
            self.assertFalse(self.lines_matching(h, STOPPED), "the hold is no stop of the process")

            path = dumped[0].group(1)
            self.assertEqual(os.path.dirname(path), os.path.dirname(h.log_path))
            with open(path, "rb") as f:
                dump = f.read()
            self.assertEqual(dump[:4], b"MDMP")
            self.assertEqual(dump.count(marker.encode()), 0, "the environment stays out of the dump")

            # The new copy shows its window although the first started hidden.
            self.assertNotEqual(new_pid, old_pid)
            self.wait_for_app_window(h, new_pid)

            # What a developer does with the dump: the debugger starts on the
            # main thread, and its backtrace names the handler that holds it.
            self.assertTrue(shutil.which("lldb"), "lldb (scripts/packages.txt) reads the dumps")
            debugger = subprocess.run(
                ["lldb", "--batch", "--no-lldbinit", "-o", "thread info", "-o", "bt", "-c", path, BINARY],
                capture_output=True, text=True, timeout=300,
            )
            self.assertRegex(debugger.stdout, rf"thread #1: tid = {old_pid}\b", debugger.stdout + debugger.stderr)
            self.assertRegex(debugger.stdout, r"frame #\d+: 0x[0-9a-f]+ \S+`tolvek::on_second_launch\(",
                             debugger.stdout)

    def test_stop_of_the_whole_process_is_no_hang(self):
        with self.world() as h:
            h.start_program("--autostart")
            self.wait_for_setup(h)
            pid = h.program.pid

            os.kill(pid, signal.SIGSTOP)
            try:
                time.sleep(20)
            finally:
                os.kill(pid, signal.SIGCONT)
            # The watchdog's first check after the stop decides; it says so.
            stopped = h.wait_for(lambda: self.lines_matching(h, STOPPED), 30, "the watchdog's stop line")
            self.assertGreaterEqual(int(stopped[0].group(1)), 18)

            # The main thread answers: a second start shows the window.
            second = h.run_program(timeout=30)
            self.assertEqual(second.returncode, 0, second.stderr)
            self.wait_for_app_window(h, pid)
            self.assertIsNone(h.program.poll(), "the program keeps running")
            hang_lines = [l for l in h.log_lines() if " hang: " in l and not STOPPED.match(l)]
            self.assertEqual(hang_lines, [], "no warning, no dump, no restart")
            self.assertEqual(self.dumps(h), [])

    def copies_running(self, h):
        """The pids of the run's copies of the program that are still there."""
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.readlink(f"/proc/{entry}/exe").startswith(os.path.realpath(BINARY)):
                    with open(f"/proc/{entry}/environ", "rb") as f:
                        if f"XDG_RUNTIME_DIR={h.runtime_dir}".encode() in f.read().split(b"\0"):
                            pids.append(int(entry))
            except OSError:
                pass
        return pids

    def test_end_signal_during_the_debug_hold_ends_it_without_dump_or_new_copy(self):
        with self.world() as h:
            h.start_program("--autostart")
            self.wait_for_setup(h)
            old_pid = h.program.pid
            second = h.run_program("--debug-hold-main", timeout=30)
            self.assertEqual(second.returncode, 0, second.stderr)
            h.wait_for(lambda: self.lines_matching(h, HOLD_LINE), 20, "the main thread held")
            time.sleep(2)
            os.kill(old_pid, signal.SIGTERM)
            sent = time.monotonic()
            self.assertEqual(h.wait_program_exit(10), 128 + signal.SIGTERM)
            self.assertLess(time.monotonic() - sent, 10)
            ended = [l for l in h.log_lines() if "SIGTERM came" in l]
            self.assertEqual(len(ended), 1, h.log_lines())
            self.assertRegex(ended[0], STAMP + r"hang: SIGTERM came 3s ago and the main thread has not begun "
                             r"to end \(last entered: " + re.escape(HOLD_PLACE) + r"\); ending with exit code 143$")
            # Past the time of the dump and of the relaunch: neither comes.
            time.sleep(12)
            self.assertEqual(self.dumps(h), [])
            self.assertFalse(self.lines_matching(h, DUMPED) or self.lines_matching(h, RESTART), h.log_lines())
            self.assertIsNone(self.start_line(h, after_hang_of=old_pid), "no new copy")
            self.assertEqual(self.copies_running(h), [])

    def test_links_at_the_dumps_and_the_logs_names_lead_to_no_other_file(self):
        # A log folder that others could write to before the program came: at wrapper.log and at
        # every name the next dump could take stands a link to a file of another user.
        with self.world() as h:
            logs = os.path.dirname(h.log_path)
            os.makedirs(logs, mode=0o700)
            victims = {}
            for name in ("log", "dump"):
                path = os.path.join(h.work, f"not-yours-{name}")
                with open(path, "w") as f:
                    f.write(f"another user's {name} file\n")
                os.chown(path, 65534, 65534)
                victims[path] = os.stat(path)
            log_victim, dump_victim = victims
            os.symlink(log_victim, h.log_path)

            h.start_program("--autostart")
            h.wait_for(lambda: "start: Tolvek" in h.program_stderr(), START_TIMEOUT, "the start line on stderr")
            h.tray_item(timeout=START_TIMEOUT)
            now = int(time.time())
            planted = []
            for second in range(now - 2, now + 40):
                name = time.strftime("hang-%Y%m%d-%H%M%S.dmp", time.gmtime(second))
                os.symlink(dump_victim, os.path.join(logs, name))
                planted.append(name)

            second_start = h.run_program("--debug-hold-main", timeout=30)
            self.assertEqual(second_start.returncode, 0, second_start.stderr)
            self.assertEqual(h.wait_program_exit(40), 2, "the hold still ends in the relaunch")
            written = re.findall(r"^hang: minidump written — (/.*\.dmp)$", h.program_stderr(), re.M)
            self.assertEqual(len(written), 1, h.program_stderr())
            dump = written[0]
            self.assertRegex(os.path.basename(dump), r"^hang-\d{8}-\d{6}_1\.dmp$", "the next free name")
            info = os.lstat(dump)
            self.assertTrue(stat.S_ISREG(info.st_mode))
            self.assertEqual((info.st_uid, stat.S_IMODE(info.st_mode)), (os.getuid(), 0o600))
            with open(dump, "rb") as f:
                self.assertEqual(f.read(4), b"MDMP")

            for path, before in victims.items():
                after = os.stat(path)
                self.assertEqual((after.st_size, after.st_mtime_ns), (before.st_size, before.st_mtime_ns), path)
            self.assertTrue(os.path.islink(h.log_path), "wrapper.log is still the link")

    def test_relaunch_after_the_file_was_replaced_starts_the_new_file(self):
        # The program from a folder of its own, so that its file can be replaced.
        folder = tempfile.mkdtemp(prefix="tolvek-e2e-bin-")
        self.addCleanup(shutil.rmtree, folder, True)
        program = os.path.join(folder, "tolvek")
        shutil.copy2(BINARY, program)
        with self.world(binary=program) as h:
            h.start_program("--autostart")
            item = self.wait_for_setup(h)

            # A package upgrade: the new file is written beside and renamed over.
            shutil.copy2(BINARY, program + ".new")
            os.replace(program + ".new", program)
            new_file = os.stat(program)
            self.assertTrue(os.readlink(f"/proc/{h.program.pid}/exe").endswith(" (deleted)"))

            # The autostart entry names the path, not the kernel's "(deleted)" name.
            h.click_tray_menu("Start with Windows", item)
            h.wait_for(lambda: os.path.exists(h.autostart_path), 10, "the autostart entry")
            with open(h.autostart_path, encoding="utf-8") as f:
                exec_lines = [l for l in f.read().splitlines() if l.startswith("Exec=")]
            self.assertEqual(len(exec_lines), 1)
            self.assertIn(program, exec_lines[0])
            self.assertNotIn("deleted", exec_lines[0])

            new_pid, _ = self.hold_until_relaunched(h)
            self.assertEqual(os.readlink(f"/proc/{new_pid}/exe"), program)
            started = os.stat(f"/proc/{new_pid}/exe")
            self.assertEqual((started.st_dev, started.st_ino), (new_file.st_dev, new_file.st_ino))
            self.wait_for_app_window(h, new_pid)


if __name__ == "__main__":
    unittest.main()
