"""A release installed and updated end to end, on real builds of two versions.

    TOLVEK_E2E_OLD=0.2.14=build/.../tolvek_e2e_0.2.14 TOLVEK_E2E_NEW=0.2.15=build/.../tolvek_e2e_0.2.15 \\
    TOLVEK_E2E_BUILD_DIR=build/test TOLVEK_E2E_KEY_DIR=build/test/e2e-keys python3 -m unittest -v test_release

Both programs are the end-to-end program (the test web app's address, the update key of the
build folder) at two versions; scripts/release makes a release of each from the finished build.
The older one is installed for the user from its own installer; the test web app then offers
the newer release, and "Restart to update" lets its installer put it in place.
"""

import base64
import io
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
RELEASE_TOOL = os.path.join(ROOT, "scripts", "release")
README = os.path.join(ROOT, "README.md")
BUILD_DIR = os.environ.get("TOLVEK_E2E_BUILD_DIR", "")
KEY_DIR = os.environ.get("TOLVEK_E2E_KEY_DIR", "")
# A loopback folder that the release tool only writes into its manifest: the
# tool's checks never ask it.
TOOL_ORIGIN = "http://127.0.0.1:8000"
APP_ID = harness.APP_ID
START_TIMEOUT = 90
READY_TITLE = "Update ready"
FAILED_TITLE = "The update failed"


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


def readme_test_release():
    """The command of the README's test release (the first sh block of its "Test releases"), as
    one line."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("### Test releases"):]
    block = section[section.index("```sh\n") + len("```sh\n"):]
    return block[:block.index("\n```")].replace("\\\n", " ")


def program_size(installer):
    """The size of the program in an installer's archive."""
    with open(installer, "rb") as f:
        data = f.read()
    offset = int(re.search(rb"^PAYLOAD_OFFSET=(\d+)$", data, re.MULTILINE).group(1))
    with tarfile.open(fileobj=io.BytesIO(data[offset:]), mode="r:gz") as archive:
        return archive.getmember("bin/tolvek").size


class UpdateScenario(unittest.TestCase):
    """A release of the older version installed for the user, then updated to the newer one."""

    @classmethod
    def setUpClass(cls):
        cls.releases = {}  # version -> the release made for a placeholder address, once per class

    @classmethod
    def tearDownClass(cls):
        for release in cls.releases.values():
            shutil.rmtree(release["out"], ignore_errors=True)

    @staticmethod
    def make_release(version, program, origin, out):
        """The README's test release, run as written but for the version, the web app's address and
        the folders: its files and its manifest."""
        command = readme_test_release()
        documented = "0.2.15"
        for old, new in ((f"build/release-{documented}-test", out), ("build/test", BUILD_DIR),
                         ("http://127.0.0.1:18473/", origin + "/"), (documented, version)):
            if old not in command:
                raise AssertionError(f"the README's test release names no {old!r}: {command}")
            command = command.replace(old, shlex.quote(new) if old.startswith("build/") else new)
        named = re.search(r"--program (\S+)", command).group(1)
        if not os.path.samefile(shlex.split(named)[0], program):
            raise AssertionError(f"the README's test release ships {named}, not the build's {program}")
        made = subprocess.run(["sh", "-c", command], cwd=ROOT, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=600)
        if made.returncode != 0:
            raise AssertionError(f"the README's test release failed for {version}:\n{command}\n{made.stderr}")
        with open(os.path.join(out, "latest.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        name = f"tolvek-{version}-linux-x86_64.run"
        return {"manifest": manifest, "installer": os.path.join(out, name), "path": "/downloads/" + name,
                "out": out}

    def release(self, h, version, program, fresh=False):
        """The release of a version served by the run's web app: made for it (fresh), or made once
        and its manifest pointed at the run's address."""
        if fresh:
            return self.make_release(version, program, h.origin, os.path.join(h.work, "release-" + version))
        if version not in self.releases:
            out = tempfile.mkdtemp(prefix=f"tolvek-e2e-release-{version}-")
            self.releases[version] = self.make_release(version, program, TOOL_ORIGIN, out)
        made = dict(self.releases[version])
        made["manifest"] = json.loads(json.dumps(made["manifest"]))
        made["manifest"]["platforms"]["linux-x86_64"]["url"] = h.origin + made["path"]
        return made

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
        done = h.run_installer(self.release(h, *OLD)["installer"])
        self.assertEqual(done.returncode, 0, done.stderr + h.diagnostics())
        pid = self.started(h, version)
        h.wait_for(lambda: h.main_window_viewable(pid), START_TIMEOUT, "the installed program's window")
        prefix = h.install_prefix
        self.assertEqual(os.readlink(os.path.join(prefix, "current")), version)
        self.assertEqual(os.readlink(f"/proc/{pid}/exe"), os.path.join(prefix, version, "bin", "tolvek"))

        # Quit from the tray, then start it the way the launcher does.
        self.quit(h, pid)
        return prefix, self.launcher_program(h, prefix)

    def quit(self, h, pid):
        h.click_tray_menu("Quit", h.tray_item(timeout=START_TIMEOUT))
        h.wait_for(lambda: not os.path.exists(f"/proc/{pid}") and not h.tray_items(), 30,
                   f"the copy (pid {pid}) to quit")

    def launcher_program(self, h, prefix):
        """The program that the installed launcher starts; the install's files where it has them."""
        launcher = os.path.join(h.data_home, "applications", f"{APP_ID}.desktop")
        program = os.path.join(prefix, "current", "bin", "tolvek")
        if os.path.exists(launcher):
            with open(launcher, encoding="utf-8") as f:
                self.assertIn(f"Exec={program}", f.read().splitlines())
        return program

    def offer_new_version(self, h, fresh=False):
        release = self.release(h, *NEW, fresh=fresh)
        h.update_webapp(manifest=release["manifest"], files={release["path"]: release["installer"]})
        return release

    def restart_to_update(self, h, program, before_click=None):
        """Starts the old version from the launcher's program, waits for the update to be ready and
        chooses "Restart to update": the old version's exit code."""
        h.binary = program
        h.start_program("--autostart")
        item = h.tray_item(timeout=START_TIMEOUT)
        h.wait_for(lambda: [n for n in h.notifications() if n["summary"] == READY_TITLE
                            and NEW[0] in n["body"]], START_TIMEOUT, "the Update ready notice")
        if before_click:
            before_click()
        self.seen = len(h.log_lines())
        self.seen_installer_log = len(h.installer_log())
        h.click_tray_menu("Restart to update", item)
        return h.wait_program_exit(60)

    def update_frozen_at(self, h, told):
        """The old version installed and its update chosen, the installer stopped (its process
        group) as soon as its log tells that: (the install's folder, the launcher's program, the
        installer's pid, its process group)."""
        prefix, program = self.install_old_version(h)
        self.offer_new_version(h)
        self.assertEqual(self.restart_to_update(h, program), 0)
        installer = h.installer_pid()
        return prefix, program, installer, h.freeze_on_installer_log(installer, told, self.seen_installer_log)

    def installer_done(self, h):
        return not [d for d in os.listdir(h.runtime_dir) if d.startswith("tolvek-update-")]

    def one_copy_runs(self, h, version):
        """Waits until the installer is gone and exactly one copy of the program runs, and stays the
        only one: it runs the version's tree, and every file it maps is there. Its pid."""
        program = os.path.join(h.install_prefix, version, "bin", "tolvek")

        def settled():
            copies = h.copies_running()
            return self.installer_done(h) and len(copies) == 1 and list(copies.items())[0]

        # The copy that the run started may well have handed its start over to the installer's.
        pid, running = h.wait_for(settled, 120, f"one copy of Tolvek {version}, and no installer",
                                  program_may_end=True)
        time.sleep(3)
        self.assertEqual(h.copies_running(), {pid: running}, "another copy came up")
        self.assertEqual(running, program)
        self.assertEqual(h.files_mapped_but_gone(pid), [])
        self.assertTrue([l for l in h.log_lines() if (m := start_line(version).match(l)) and int(m.group(1)) == pid],
                        f"pid {pid} wrote no start line of Tolvek {version}")
        return pid

    def install_entries(self, h):
        return sorted(e for e in os.listdir(h.install_prefix) if e != ".install.lock")

    def failure_notices(self, h):
        return [n["body"] for n in h.notifications() if n["summary"] == FAILED_TITLE]


@unittest.skipUnless(OLD and NEW and BUILD_DIR and KEY_DIR, SKIP_REASON)
class ReleaseTest(UpdateScenario):
    def test_the_readmes_test_release_is_what_an_installed_copy_updates_to(self):
        with harness.Harness(OLD[1]) as h:
            prefix, program = self.install_old_version(h)
            release = self.offer_new_version(h, fresh=True)
            self.assertEqual(release["manifest"]["platforms"]["linux-x86_64"]["url"],
                             h.origin + release["path"])
            self.assertEqual(self.restart_to_update(h, program), 0)

            pid = self.started(h, NEW[0], after=self.seen)
            h.wait_for(lambda: h.main_window_viewable(pid), START_TIMEOUT, "the new version's window")
            # From the same path: the launcher's program is now the new version.
            self.assertEqual(os.readlink(f"/proc/{pid}/exe"), os.path.realpath(program))
            self.assertEqual(os.path.realpath(program), os.path.join(prefix, NEW[0], "bin", "tolvek"))
            self.assertEqual(self.launcher_program(h, prefix), program)
            h.wait_for(lambda: f"started Tolvek {NEW[0]} (pid {pid})" in h.installer_log(), 30,
                       "the installer's account")
            h.wait_for(lambda: self.install_entries(h) == [NEW[0], "current"], 30,
                       "the old version's files to go")
            self.assertFalse(os.path.exists(os.path.join(h.app_data_dir, "show-after-update")),
                             "the new version took the marker")
            # The installer takes its folder with it as it exits, after its last line.
            h.wait_for(lambda: self.installer_done(h), 30, "the installer's folder to go")
            self.assertEqual(self.one_copy_runs(h, NEW[0]), pid)
            # What it ran is stripped, and the debug info lies beside the installer.
            self.assertEqual(program_size(release["installer"]), os.path.getsize(program))
            described = subprocess.run(["file", "-L", program], capture_output=True, text=True).stdout
            self.assertIn(", stripped", described)
            self.assertTrue(os.path.isfile(os.path.join(release["out"], f"tolvek-{NEW[0]}-linux-x86_64.debug")))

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
            self.assertEqual(self.install_entries(h), [OLD[0], "current"], "something of the new version is left")
            self.assertEqual(os.readlink(os.path.join(prefix, "current")), OLD[0])
            self.assertFalse([line for line in h.log_lines() if start_line(NEW[0]).match(line)],
                             "the new version ran")


@unittest.skipUnless(OLD and NEW and BUILD_DIR and KEY_DIR, SKIP_REASON)
class UpdateRaceTest(UpdateScenario):
    """A start of the program while the installer works waits for it, and runs the new version."""

    def test_a_start_at_each_moment_of_the_update_leaves_one_copy_of_the_new_version(self):
        moments = [
            # the moment, the installer's line that marks it, the tree that the start runs at first
            ("before the switch", "unpacking Tolvek", OLD[0]),
            ("right after the switch", "switched to", NEW[0]),
            ("after the new copy started", f"started Tolvek {NEW[0]}", None),
        ]
        for moment, told, first_tree in moments:
            with self.subTest(moment), harness.Harness(OLD[1]) as h:
                prefix, program = self.install_old_version(h)
                self.offer_new_version(h)
                self.assertEqual(self.restart_to_update(h, program), 0)
                installer = h.installer_pid()
                if first_tree is None:
                    h.wait_for(lambda: told in h.installer_log()[self.seen_installer_log:], 120,
                               "the new version's start")
                    start = h.start_program()
                    self.assertEqual(h.wait_program_exit(60), 0, "the start was not handed over")
                else:
                    group = h.freeze_on_installer_log(installer, told, self.seen_installer_log)
                    try:
                        self.assertEqual(os.readlink(os.path.join(prefix, "current")),
                                         OLD[0] if first_tree == OLD[0] else NEW[0], "the moment was missed")
                        start = h.start_program()
                        self.assertEqual(os.readlink(f"/proc/{start.pid}/exe"),
                                         os.path.join(prefix, first_tree, "bin", "tolvek"))
                        time.sleep(2)
                        self.assertIsNone(start.poll(), "the start did not wait")
                        self.assertFalse([l for l in h.log_lines() if f" (pid {start.pid})" in l],
                                         "the start ran while the installer worked")
                    finally:
                        os.killpg(group, signal.SIGCONT)
                pid = self.one_copy_runs(h, NEW[0])
                self.assertEqual(self.install_entries(h), [NEW[0], "current"])
                if start.poll() is None:
                    self.assertEqual(pid, start.pid, "two copies")
                else:
                    self.assertEqual(start.returncode, 0)


@unittest.skipUnless(OLD and NEW and BUILD_DIR and KEY_DIR, SKIP_REASON)
class UpdateFailureTest(UpdateScenario):
    """An update that fails is undone, told once, and not offered again within the check period."""

    def test_a_full_disk_during_the_unpack_keeps_the_old_version_and_is_told_once(self):
        with harness.Harness(OLD[1]) as h:
            prefix, program = self.install_old_version(h)
            release = self.offer_new_version(h)
            self.assertEqual(self.restart_to_update(h, program), 0)
            # The disk fills up while the program is unpacked: a file size limit on the unpack, which
            # leaves room for the half of the program.
            installer = h.installer_pid()
            group = h.freeze_on_installer_log(installer, "unpacking Tolvek", self.seen_installer_log)
            staging = re.search(r"unpacking Tolvek \S+ into (\S+)", h.installer_log()[self.seen_installer_log:])
            h.limit_the_unpack(installer, group, staging.group(1), program_size(release["installer"]) // 2)

            pid = self.started(h, OLD[0], after=self.seen)
            self.assertEqual(os.readlink(f"/proc/{pid}/exe"), os.path.join(prefix, OLD[0], "bin", "tolvek"))
            h.wait_for(lambda: self.failure_notices(h), START_TIMEOUT, "the notice that the update failed")
            self.assertEqual(self.failure_notices(h), [
                f"Tolvek {NEW[0]} was not installed, so this version keeps running. The installer's log tells "
                f"why: {h.installer_log_path}"])
            told = [l for l in h.log_lines()[self.seen:] if f" update: Tolvek {NEW[0]} was not installed (" in l]
            self.assertEqual(len(told), 1, h.log_lines()[self.seen:])
            self.assertIn("(the archive could not be unpacked into ", told[0])
            self.assertTrue(told[0].endswith(f"); the installer's log is {h.installer_log_path}"), told[0])
            self.assertEqual((os.readlink(os.path.join(prefix, "current")), self.install_entries(h)),
                             (OLD[0], [OLD[0], "current"]))
            self.assertEqual(self.one_copy_runs(h, OLD[0]), pid)
            with open(f"/proc/{pid}/limits", encoding="utf-8") as f:
                self.assertRegex(f.read(), r"Max file size +unlimited", "the old version runs with the limit")

            # The next start within the check period: the same version is not offered again.
            downloads = len(h.requests("GET", release["path"]))
            checks = len(h.requests("GET", "/downloads/latest.json"))
            notices = len(h.notifications())
            self.quit(h, pid)
            h.start_program("--autostart")
            item = h.tray_item(timeout=START_TIMEOUT)
            h.wait_for(lambda: len(h.requests("GET", "/downloads/latest.json")) > checks, START_TIMEOUT,
                       "the next start's update check")
            time.sleep(3)
            self.assertEqual(len(h.requests("GET", release["path"])), downloads, "downloaded again")
            self.assertEqual(h.notifications()[notices:], [], "offered or told again")
            self.assertNotIn("Restart to update", [e["label"] for e in h.tray_menu_entries(item)])

    def test_what_a_killed_installer_left_goes_at_the_next_start(self):
        for moment, told, version in (("during the unpack", "unpacking Tolvek", OLD[0]),
                                      ("right after the switch", "switched to", NEW[0])):
            with self.subTest(moment), harness.Harness(OLD[1]) as h:
                prefix, _, installer, group = self.update_frozen_at(h, told)
                os.killpg(group, signal.SIGKILL)
                h.wait_for(lambda: not os.path.exists(f"/proc/{installer}"), 20, "the installer to go")
                left = sorted(set(self.install_entries(h)) - {version, "current"})
                [folder] = [d for d in os.listdir(h.runtime_dir) if d.startswith("tolvek-update-")]
                self.assertEqual(len(left), 1, f"what the killed installer left: {left}")

                # The launcher starts the version in use, which clears the rest.
                seen = len(h.log_lines())
                h.start_program("--autostart")
                pid = self.started(h, version, after=seen)
                removed = [os.path.join(prefix, left[0]), os.path.join(h.runtime_dir, folder)]
                for path in removed:
                    h.wait_for(lambda: [l for l in h.log_lines()[seen:]
                                        if l.endswith(f" update: removed {path}, which an interrupted update left")],
                               START_TIMEOUT, f"{path} to go")
                self.assertEqual(self.install_entries(h), [version, "current"])
                self.assertTrue(self.installer_done(h))
                self.assertEqual(self.one_copy_runs(h, version), pid)

    def test_sigterm_to_the_installer_puts_the_old_version_back(self):
        for moment, told, current in (("during the unpack", "unpacking Tolvek", OLD[0]),
                                      ("right after the switch", "switched to", NEW[0])):
            with self.subTest(moment), harness.Harness(OLD[1]) as h:
                prefix, _, installer, group = self.update_frozen_at(h, told)
                try:
                    self.assertEqual(os.readlink(os.path.join(prefix, "current")), current, "the moment was missed")
                    os.kill(installer, signal.SIGTERM)
                finally:
                    os.killpg(group, signal.SIGCONT)

                pid = self.started(h, OLD[0], after=self.seen)
                self.assertEqual(os.readlink(f"/proc/{pid}/exe"), os.path.join(prefix, OLD[0], "bin", "tolvek"))
                self.assertEqual(self.one_copy_runs(h, OLD[0]), pid)
                self.assertEqual((os.readlink(os.path.join(prefix, "current")), self.install_entries(h)),
                                 (OLD[0], [OLD[0], "current"]))
                self.assertIn(f"ended by SIGTERM while {'unpacking' if current == OLD[0] else 'switched'}",
                              h.installer_log())
                h.wait_for(lambda: self.failure_notices(h), START_TIMEOUT, "the notice that the update failed")
                self.assertEqual(len(self.failure_notices(h)), 1)
                self.assertTrue([l for l in h.log_lines() if f"update: Tolvek {NEW[0]} was not installed (the "
                                 "installer was ended by SIGTERM)" in l])
                self.assertFalse([l for l in h.log_lines() if start_line(NEW[0]).match(l)], "the new version ran")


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
