"""scripts/run on the built program: a home of its own, the demo's features, an orderly end.

    TOLVEK_E2E_BINARY=build/.../tolvek_e2e python3 -m unittest -v test_run_script

scripts/run is given the end-to-end program to run (TOLVEK_RUN_PROGRAM) in
place of building its own, no display and no session bus, an empty HOME and
a TMPDIR of the test's own, so that whatever it leaves behind is seen.
"""

import glob
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness

BINARY = harness.binary_from_env()
SKIP_REASON = "TOLVEK_E2E_BINARY does not name the end-to-end program (run through CTest)"
ROOT = os.path.normpath(os.path.join(harness.HERE, "..", ".."))
RUN = os.path.join(ROOT, "scripts", "run")
with open(os.path.join(ROOT, "tests", "webapp", "demo.json"), encoding="utf-8") as f:
    DEMO = json.load(f)

START_LINE = re.compile(r"^\S+ start: Tolvek \S+ \(pid \d+\)$")
SIGTERM_LINE = re.compile(r"^\S+ signal: SIGTERM, ending as Quit does$")


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def hotkey_report(combination, registered):
    state = compact({"toggleMain": {"combo": combination, "registered": registered}})
    return compact({"state": state})


def processes_with(marker):
    """The ids of the processes whose environment holds the text (NAME=value)."""
    found = []
    needle = marker.encode() + b"\0"
    for path in glob.glob("/proc/[0-9]*/environ"):
        try:
            with open(path, "rb") as f:
                if needle in f.read():
                    found.append(int(path.split("/")[2]))
        except OSError:
            pass
    return found


@unittest.skipUnless(BINARY, SKIP_REASON)
class RunScriptTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="run-script-test-")
        self.home = os.path.join(self.root, "home")
        self.tmp = os.path.join(self.root, "tmp")
        self.build = os.path.join(self.root, "build")
        for folder in (self.home, self.tmp):
            os.mkdir(folder)
        self.port_hold = harness._hold_port()
        port = self.port_hold.getsockname()[1]
        self.marker = f"TOLVEK_RUN_PORT={port}"
        self.env = {k: v for k, v in os.environ.items()
                    if k not in harness._SESSION_VARIABLES and not k.startswith("XDG_")
                    and k not in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        self.env.update(HOME=self.home, TMPDIR=self.tmp, TOLVEK_BUILD_DIR=self.build,
                        TOLVEK_RUN_PROGRAM=BINARY, TOLVEK_RUN_PORT=str(port),
                        TOLVEK_E2E_APP_URL=f"http://127.0.0.1:{port}/")
        self.results = os.path.join(self.build, "last-run")

    def tearDown(self):
        for pid in processes_with(self.marker):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.port_hold.close()
        if os.environ.get("TOLVEK_E2E_KEEP") == "1":
            print(f"\nthe run's files are kept in {self.root}")
        else:
            shutil.rmtree(self.root, ignore_errors=True)

    def start(self, *args):
        return subprocess.Popen([RUN, *args], env=self.env, cwd=self.root, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                start_new_session=True)

    def finish(self, run, timeout=300):
        try:
            output, _ = run.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(run.pid, signal.SIGKILL)
            output, _ = run.communicate()
            self.fail(f"scripts/run did not end within {timeout} s:\n{output}")
        return run.returncode, output

    def assert_nothing_left(self, output):
        self.assertEqual(os.listdir(self.home), [], "nothing is written to the real home\n" + output)
        self.assertEqual(os.listdir(self.tmp), [], "the run's folder is removed\n" + output)
        self.assertEqual(processes_with(self.marker), [], "every process of the run has ended\n" + output)

    def assert_ended_by_sigterm_alone(self, output):
        path = os.path.join(self.results, "wrapper.log")
        self.assertTrue(os.path.isfile(path), output)
        with open(path, encoding="utf-8") as f:
            log = f.read().splitlines()
        self.assertTrue(any(START_LINE.match(l) for l in log), log)
        # One signal, the script's SIGTERM: the terminal's SIGINT reaches only the script.
        signals = [l for l in log if " signal: " in l]
        self.assertEqual(len(signals), 1, log)
        self.assertRegex(signals[0], SIGTERM_LINE)
        self.assertIn("the program ended with 0", output)
        with open(os.path.join(self.results, "output.txt"), encoding="utf-8", errors="replace") as f:
            program_output = f.read()
        # The display and the bus outlive the program.
        self.assertNotRegex(program_output, r"XIO:|X11 connection broke", program_output)

    def screenshot(self):
        path = os.path.join(self.results, "screenshot.png")
        size = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, text=True,
                              check=True).stdout.split()
        pixels = subprocess.run(["stream", "-map", "rgb", "-storage-type", "char", path, "-"],
                                capture_output=True, check=True).stdout
        return harness.Image(int(size[0]), int(size[1]), pixels)

    def requests(self):
        with open(os.path.join(self.results, "requests.jsonl"), encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def test_a_timed_run_shows_the_demo_keeps_to_its_own_home_and_leaves_nothing(self):
        status, output = self.finish(self.start("1"))
        self.assertEqual(status, 0, output)

        combination = DEMO["hotkeys"]["toggleMain"]
        requests = self.requests()
        reports = [r["body"] for r in requests if (r["method"], r["path"]) == ("POST", "/api/desktop/hotkeys")]
        self.assertIn(hotkey_report(combination, True), reports, output)
        due = DEMO["queues"]["GET /api/reminders/due"][0]["json"]["reminders"]
        acks = [r["body"] for r in requests if (r["method"], r["path"]) == ("POST", "/api/reminders/ack")]
        self.assertEqual(acks, [compact({"tags": [r["tag"] for r in due]})], output)
        with open(os.path.join(self.results, "notifications.jsonl"), encoding="utf-8") as f:
            shown = [json.loads(l) for l in f if '"summary"' in l]
        self.assertEqual([(n["summary"], n["body"]) for n in shown], [(r["title"], r["body"]) for r in due])
        self.assertIn(f'title-bar theme hint: "{DEMO["theme"]}"', output)
        self.assertIn(f"hotkey report: {combination}, registered", output)

        self.assertTrue(harness.app_page_drawn(self.screenshot()), "the screenshot shows the app")

        self.assert_ended_by_sigterm_alone(output)
        self.assert_nothing_left(output)

    def test_ctrl_c_ends_the_program_before_its_display_bus_and_web_app(self):
        run = self.start()

        def started():
            logs = glob.glob(os.path.join(self.tmp, "tolvek-run-*", "home", ".local", "state",
                                          harness.APP_ID, "logs", "wrapper.log"))
            for path in logs:
                with open(path, encoding="utf-8", errors="replace") as f:
                    return any(START_LINE.match(line.rstrip("\n")) for line in f)
            return False

        deadline = time.monotonic() + 120
        while not started():
            self.assertIsNone(run.poll(), "scripts/run ended before the program's start line")
            self.assertLess(time.monotonic(), deadline, "no start line within 120 s")
            time.sleep(0.2)
        # Ctrl+C in a terminal: SIGINT to the whole foreground process group.
        os.killpg(run.pid, signal.SIGINT)
        status, output = self.finish(run)
        self.assertEqual(status, 130, output)
        self.assert_ended_by_sigterm_alone(output)
        self.assert_nothing_left(output)


if __name__ == "__main__":
    unittest.main()
