"""A release installed and updated end to end, on real builds of two versions.

    TOLVEK_E2E_OLD=0.2.14=build/.../tolvek_e2e_0.2.14 TOLVEK_E2E_NEW=0.2.15=build/.../tolvek_e2e_0.2.15 \\
    TOLVEK_E2E_BUILD_DIR=build/test TOLVEK_E2E_KEY_DIR=build/test/e2e-keys python3 -m unittest -v test_release

Both programs are the end-to-end program (the test web app's address, the update key of the
build folder) at two versions; scripts/release makes a release of each from the finished build.
The older one is installed for the user from its own installer; the test web app then offers
the newer release, and "Restart to update" lets its installer put it in place.
"""

import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
RELEASE_TOOL = os.path.join(HERE, "..", "..", "scripts", "release")
BUILD_DIR = os.environ.get("TOLVEK_E2E_BUILD_DIR", "")
KEY_DIR = os.environ.get("TOLVEK_E2E_KEY_DIR", "")
# A loopback folder that the release tool only writes into its manifest: the
# tool's checks never ask it.
TOOL_ORIGIN = "http://127.0.0.1:8000"
APP_ID = harness.APP_ID
START_TIMEOUT = 90
READY_TITLE = "Update ready"


def release_from_env(name):
    """(version, program) from NAME=<version>=<program>, or None."""
    version, _, program = os.environ.get(name, "").partition("=")
    return (version, program) if version and os.access(program, os.X_OK) else None


OLD = release_from_env("TOLVEK_E2E_OLD")
NEW = release_from_env("TOLVEK_E2E_NEW")
SKIP_REASON = ("TOLVEK_E2E_OLD and TOLVEK_E2E_NEW (version=program), TOLVEK_E2E_BUILD_DIR and "
               "TOLVEK_E2E_KEY_DIR name no two end-to-end releases: run through CTest")


def start_line(version):
    return re.compile(r"^\S+ start: Tolvek " + re.escape(version) + r" \(pid (\d+)\)$")


@unittest.skipUnless(OLD and NEW and BUILD_DIR and KEY_DIR, SKIP_REASON)
class ReleaseTest(unittest.TestCase):
    @staticmethod
    def make_release(h, version, program):
        """The release tool's test release of one version, served from the run's web app: its
        files and its manifest."""
        out = os.path.join(h.work, "release-" + version)
        made = subprocess.run(
            [sys.executable, RELEASE_TOOL, "--version", version, "--notes", f"Test release {version}",
             "--secret-key", os.path.join(KEY_DIR, "update.key"),
             "--public-key", os.path.join(KEY_DIR, "update.pub"),
             "--url", h.origin + "/downloads/", "--out", out, "--no-package",
             "--from-build", BUILD_DIR, "--program", program],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
        if made.returncode != 0:
            raise AssertionError(f"the release tool failed for {version}:\n{made.stderr}")
        with open(os.path.join(out, "latest.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        name = f"tolvek-{version}-linux-x86_64.run"
        return {"manifest": manifest, "installer": os.path.join(out, name), "path": "/downloads/" + name}

    # ---- steps ---------------------------------------------------------------------------------

    def started(self, h, version, after=0):
        """The pid of the copy of that version whose start line came after the first lines."""

        def found():
            for line in h.log_lines()[after:]:
                if m := start_line(version).match(line):
                    return int(m.group(1))
            return None

        pid = h.wait_for(found, START_TIMEOUT, f"the start line of Tolvek {version}")
        h.adopt(pid)
        return pid

    def install_old_version(self, h):
        """The old version installed from its own installer and started by it; its launcher's program."""
        version = OLD[0]
        done = h.run_installer(self.make_release(h, *OLD)["installer"])
        self.assertEqual(done.returncode, 0, done.stderr + h.diagnostics())
        pid = self.started(h, version)
        h.wait_for(lambda: h.main_window_viewable(pid), START_TIMEOUT, "the installed program's window")
        prefix = os.path.join(h.data_home, "tolvek-desktop")
        self.assertEqual(os.readlink(os.path.join(prefix, "current")), version)
        self.assertEqual(os.readlink(f"/proc/{pid}/exe"), os.path.join(prefix, version, "bin", "tolvek"))

        # Quit from the tray, then start it the way the launcher does.
        h.click_tray_menu("Quit", h.tray_item(timeout=START_TIMEOUT))
        h.wait_for(lambda: not os.path.exists(f"/proc/{pid}") and not h.tray_items(), 30,
                   "the installed program to quit")
        return prefix, self.launcher_program(h, prefix)

    def launcher_program(self, h, prefix):
        """The program that the installed launcher starts; the install's files where it has them."""
        launcher = os.path.join(h.data_home, "applications", f"{APP_ID}.desktop")
        program = os.path.join(prefix, "current", "bin", "tolvek")
        if os.path.exists(launcher):
            with open(launcher, encoding="utf-8") as f:
                self.assertIn(f"Exec={program}", f.read().splitlines())
        return program

    def offer_new_version(self, h):
        release = self.make_release(h, *NEW)
        h.update_webapp(manifest=release["manifest"], files={release["path"]: release["installer"]})

    def restart_to_update(self, h, program):
        """Starts the old version from the launcher's program, waits for the update to be ready and
        chooses "Restart to update": the old version's exit code."""
        h.binary = program
        h.start_program("--autostart")
        item = h.tray_item(timeout=START_TIMEOUT)
        h.wait_for(lambda: [n for n in h.notifications() if n["summary"] == READY_TITLE
                            and NEW[0] in n["body"]], START_TIMEOUT, "the Update ready notice")
        self.seen = len(h.log_lines())
        h.click_tray_menu("Restart to update", item)
        return h.wait_program_exit(60)

    # ---- scenarios -----------------------------------------------------------------------------

    def test_the_installed_old_version_updates_itself_to_the_new_one(self):
        with harness.Harness(OLD[1]) as h:
            prefix, program = self.install_old_version(h)
            self.offer_new_version(h)
            self.assertEqual(self.restart_to_update(h, program), 0)

            pid = self.started(h, NEW[0], after=self.seen)
            h.wait_for(lambda: h.main_window_viewable(pid), START_TIMEOUT, "the new version's window")
            # From the same path: the launcher's program is now the new version.
            self.assertEqual(os.readlink(f"/proc/{pid}/exe"), os.path.realpath(program))
            self.assertEqual(os.path.realpath(program), os.path.join(prefix, NEW[0], "bin", "tolvek"))
            self.assertEqual(self.launcher_program(h, prefix), program)
            h.wait_for(lambda: f"started Tolvek {NEW[0]} (pid {pid})" in h.installer_log(), 30,
                       "the installer's account")
            h.wait_for(lambda: sorted(os.listdir(prefix)) == [NEW[0], "current"], 30,
                       "the old version's files to go")
            self.assertFalse(os.path.exists(os.path.join(h.app_data_dir, "show-after-update")),
                             "the new version took the marker")
            # The installer takes its folder with it as it exits, after its last line.
            h.wait_for(lambda: not [d for d in os.listdir(h.runtime_dir) if d.startswith("tolvek-update-")],
                       30, "the installer's folder to go")

    def test_an_update_that_fails_half_way_leaves_the_old_version_running(self):
        with harness.Harness(OLD[1]) as h:
            prefix, program = self.install_old_version(h)
            # A file of the install that cannot be written: a folder in its place.
            blocked = os.path.join(h.data_home, "applications", f"{APP_ID}.desktop")
            self.assertTrue(os.path.islink(blocked), "the install made no launcher")
            os.remove(blocked)
            os.makedirs(os.path.join(blocked, "in-the-way"))
            self.offer_new_version(h)
            self.assertEqual(self.restart_to_update(h, program), 0)

            pid = self.started(h, OLD[0], after=self.seen)
            h.wait_for(lambda: h.main_window_viewable(pid), START_TIMEOUT, "the old version's window again")
            self.assertEqual(os.readlink(f"/proc/{pid}/exe"), os.path.join(prefix, OLD[0], "bin", "tolvek"))
            self.assertIn(f"Tolvek {NEW[0]} was not installed; the version in {os.path.join(prefix, OLD[0])} "
                          "stays and is started again", h.installer_log())
            self.assertEqual(sorted(os.listdir(prefix)), [OLD[0], "current"], "something of the new version is left")
            self.assertEqual(os.readlink(os.path.join(prefix, "current")), OLD[0])
            self.assertFalse([line for line in h.log_lines() if start_line(NEW[0]).match(line)],
                             "the new version ran")


@unittest.skipUnless(OLD and BUILD_DIR and KEY_DIR, SKIP_REASON)
class ReleaseToolTest(unittest.TestCase):
    def release(self, out, *args, version=None, program=None, public_key=None):
        version = version or OLD[0]
        argv = [sys.executable, RELEASE_TOOL, "--version", version, "--secret-key",
                os.path.join(KEY_DIR, "update.key"), "--out", out, "--no-package", *args]
        if public_key is not None:
            argv += ["--public-key", public_key]
        return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)

    def test_the_manifest_names_the_installer_and_its_signature_the_version(self):
        with tempfile.TemporaryDirectory(prefix="tolvek-e2e-release-") as out:
            made = self.release(out, "--url", TOOL_ORIGIN + "/downloads/", "--notes", "Ліки й нагадування",
                                "--from-build", BUILD_DIR, "--program", OLD[1],
                                public_key=os.path.join(KEY_DIR, "update.pub"))
            self.assertEqual(made.returncode, 0, made.stderr)
            name = f"tolvek-{OLD[0]}-linux-x86_64.run"
            with open(os.path.join(out, "latest.json"), encoding="utf-8") as f:
                manifest = json.load(f)
            self.assertEqual(sorted(manifest), ["notes", "platforms", "pub_date", "version"])
            self.assertEqual((manifest["version"], manifest["notes"]), (OLD[0], "Ліки й нагадування"))
            self.assertRegex(manifest["pub_date"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
            entry = manifest["platforms"]["linux-x86_64"]
            self.assertEqual(entry["url"], f"{TOOL_ORIGIN}/downloads/{name}")
            signature = base64.b64decode(entry["signature"]).decode().splitlines()
            self.assertRegex(signature[2], r"^trusted comment: timestamp:\d+\tversion:" + re.escape(OLD[0])
                             + r"\tfile:" + re.escape(name) + "$")
            with open(os.path.join(out, name + ".minisig"), encoding="utf-8") as f:
                self.assertEqual(f.read().splitlines(), signature)

    def test_a_release_it_cannot_stand_behind_is_not_made(self):
        other = tempfile.mkdtemp(prefix="tolvek-e2e-other-key-")
        self.addCleanup(shutil.rmtree, other, True)
        made = subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(other, "other.pub"), "-s",
                               os.path.join(other, "other.key")], stdin=subprocess.DEVNULL, capture_output=True)
        self.assertEqual(made.returncode, 0)
        test_build = ["--from-build", BUILD_DIR, "--program", OLD[1]]
        cases = [
            ("signed with a key the program does not trust",
             ["--url", TOOL_ORIGIN + "/downloads/", *test_build], {"public_key": os.path.join(other, "other.pub")},
             "the installer's signature does not verify against the public key that the program trusts"),
            ("a release served over plain http", ["--url", "http://downloads.tolvek.example/"], {},
             "is not an https address"),
            ("a test build's program in a release", ["--url", "https://a.example/", "--program", OLD[1]], {},
             "--program is for test releases (--from-build)"),
            ("a test release served over http outside loopback",
             ["--url", "http://downloads.tolvek.example/", *test_build], {},
             "is neither https nor plain http to loopback"),
            ("a version with a v", ["--url", TOOL_ORIGIN + "/downloads/", *test_build], {"version": "v0.2.15"},
             "--version 'v0.2.15' is not a semantic version"),
            ("a folder address without its slash", ["--url", TOOL_ORIGIN + "/downloads", *test_build], {},
             "must be the installer's folder, ending in \"/\""),
        ]
        for name, args, options, told in cases:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="tolvek-e2e-release-") as out:
                refused = self.release(out, *args, **options)
                self.assertEqual(refused.returncode, 1, refused.stderr)
                self.assertIn(told, refused.stderr)
                self.assertEqual(os.listdir(out), [], "a refused release left files")


if __name__ == "__main__":
    unittest.main()
