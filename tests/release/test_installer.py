"""The Linux installer (packaging/installer.sh, put together by scripts/release) on stand-in
program trees in a private HOME: the first install, the update in place, the failures that put
the old version back, the targets it refuses and its bounded wait.

    TOLVEK_FAKE_PROGRAM=build/.../release_fake_program python3 -m unittest -v test_installer

The stand-in (fake_program.c) is one binary copied into each tree; the files of its tree say
which version it is and whether it runs or crashes. Every start is noted in $HOME/starts.txt.
"""

import fcntl
import importlib.machinery
import importlib.util
import os
import resource
import secrets
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FAKE_PROGRAM = os.environ.get("TOLVEK_FAKE_PROGRAM", "")
APP_ID = "com.tolvek.desktop"
LAUNCHER = f"applications/{APP_ID}.desktop"
ICON = f"icons/hicolor/32x32/apps/{APP_ID}.png"
OLD, NEW = "0.2.14", "0.2.15"
# A new tree that takes a while to unpack and to link, so that a test can stop the installer at
# each of those moments.
SLOW_TREE = {"files": {"lib/big.bin": os.urandom(16 << 20)},
             "share": {f"doc/file{i}.txt": f"{i}\n" for i in range(150)}}


def load_release_tool():
    loader = importlib.machinery.SourceFileLoader("release_tool", os.path.join(ROOT, "scripts", "release"))
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


RELEASE = load_release_tool()


def exec_argument(path):
    """A path as one argument of a launcher's Exec, by the desktop entry rules."""
    arg = path.replace("%", "%%")
    if any(c in arg for c in " \t\n\"'\\><~|&;$*?#()`"):
        arg = '"' + "".join("\\" + c if c in '"`$\\' else c for c in arg) + '"'
    return arg.replace("\\", "\\\\")


class World:
    """A private HOME with its XDG folders, and the programs started in it."""

    def __init__(self, home_name="home"):
        self.root = tempfile.mkdtemp(prefix="tolvek-installer-")
        self.home = os.path.join(self.root, home_name)
        self.data_home = os.path.join(self.home, ".local", "share")
        self.state_home = os.path.join(self.home, ".local", "state")
        self.runtime = os.path.join(self.root, "runtime")
        self.work = os.path.join(self.root, "work")
        for folder in (self.home, self.runtime, self.work):
            os.makedirs(folder, mode=0o700)
        self.prefix = os.path.join(self.data_home, "tolvek-desktop")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_DATA_HOME": self.data_home,
            "XDG_STATE_HOME": self.state_home,
            "XDG_RUNTIME_DIR": self.runtime,
        }
        self.children = []

    def close(self):
        for pid in [int(s["pid"]) for s in self.starts()]:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for child in self.children:
            if child.poll() is None:
                child.kill()
            child.wait()
            if child.stderr:
                child.stderr.close()
        if os.environ.get("TOLVEK_E2E_KEEP") != "1":
            shutil.rmtree(self.root, ignore_errors=True)

    # ---- trees and installers -------------------------------------------------------

    def tree(self, version, behaviour="run", share=None, files=None):
        """A program tree as the install rules make it, with the stand-in as its program."""
        tree = os.path.join(self.work, f"tree-{version}-{behaviour}-{len(os.listdir(self.work))}")
        os.makedirs(os.path.join(tree, "bin"))
        shutil.copyfile(FAKE_PROGRAM, os.path.join(tree, "bin", "tolvek"))
        os.chmod(os.path.join(tree, "bin", "tolvek"), 0o755)
        content = {
            "fake/version": version,
            "fake/behaviour": behaviour,
            "share/" + LAUNCHER: "[Desktop Entry]\nType=Application\nName=Tolvek\n"
            "Exec=/opt/build/stage/bin/tolvek %u\nTryExec=/opt/build/stage/bin/tolvek\n"
            f"Icon={APP_ID}\n",
            "share/" + ICON: f"icon of {version}\n",
        }
        content.update({"share/" + k: v for k, v in (share or {}).items()})
        content.update(files or {})
        for name, text in content.items():
            path = os.path.join(tree, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(text if isinstance(text, bytes) else text.encode())
        return tree

    def installer(self, version, **tree):
        path = os.path.join(self.work, f"tolvek-{version}-{len(os.listdir(self.work))}.run")
        RELEASE.write_installer(self.tree(version, **tree), version, path, 0)
        return path

    def updater_copy(self, installer):
        """The installer where the updater puts it: alone in a private folder of its own."""
        folder = os.path.join(self.runtime, "tolvek-update-" + secrets.token_hex(3))
        os.mkdir(folder, 0o700)
        path = os.path.join(folder, "installer")
        shutil.copyfile(installer, path)
        os.chmod(path, 0o700)
        return path

    # ---- running ------------------------------------------------------------------------

    def run(self, installer, *args, file_size_limit=None, timeout=120):
        def limit():
            if file_size_limit is not None:
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))

        return subprocess.run([installer, *args], env=self.env, cwd=self.home, capture_output=True,
                              text=True, timeout=timeout, preexec_fn=limit, stdin=subprocess.DEVNULL)

    def start(self, installer, *args, lock_fd=None):
        """An installer running on its own, in a process group of its own; lock_fd is handed to it
        as descriptor 3, as the updater hands the install's lock over."""

        argv = [installer, *args]
        if lock_fd is not None:
            # As descriptor 3 and no other, as the updater passes it.
            argv = ["sh", "-c", f'exec 3<&{lock_fd} {lock_fd}<&-; exec "$0" "$@"', *argv]
        child = subprocess.Popen(argv, env=self.env, cwd=self.home, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                 start_new_session=True, pass_fds=() if lock_fd is None else (lock_fd,))
        self.children.append(child)
        return child

    def freeze_at(self, child, told, after=0, timeout=60):
        """Stops the installer's whole process group as soon as its log tells that (past the first
        after characters); the group."""
        deadline = time.monotonic() + timeout
        while told not in self.log()[after:]:
            if time.monotonic() > deadline or child.poll() is not None:
                raise AssertionError(f"the installer never told {told!r}; its log:\n{self.log()}")
            time.sleep(0.002)
        os.killpg(child.pid, signal.SIGSTOP)
        return child.pid

    def lock_taken(self):
        """Whether something holds the install's lock exclusively."""
        try:
            fd = os.open(os.path.join(self.prefix, ".install.lock"), os.O_RDONLY)
        except FileNotFoundError:
            return False
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
            return False
        except BlockingIOError:
            return True
        finally:
            os.close(fd)

    def failure_record(self):
        """The installer's account of a failed update for the program: [version, reason], or None."""
        try:
            with open(self.data(f"{APP_ID}/update-failed"), encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return None

    def starts(self):
        """The stand-in's starts, oldest first: {"version", "path", "pid"}."""
        try:
            with open(os.path.join(self.home, "starts.txt"), encoding="utf-8") as f:
                rows = [line.rsplit(" ", 1) for line in f.read().splitlines()]
        except FileNotFoundError:
            return []
        out = []
        for head, pid in rows:
            version, path = head.split(" ", 1)
            out.append({"version": version, "path": path, "pid": pid})
        return out

    def wait_for(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"waited {timeout} s for {what}; installer log:\n{self.log()}")
            time.sleep(0.05)

    def log(self):
        try:
            with open(os.path.join(self.state_home, APP_ID, "logs", "installer.log"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def running(self, pid):
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except FileNotFoundError:
            return False

    # ---- the install -------------------------------------------------------------------

    def current(self):
        link = os.path.join(self.prefix, "current")
        return os.readlink(link) if os.path.islink(link) else None

    def prefix_entries(self):
        """The install's entries but its lock, which stays once made."""
        if not os.path.isdir(self.prefix):
            return []
        return sorted(e for e in os.listdir(self.prefix) if e != ".install.lock")

    def data(self, relative):
        return os.path.join(self.data_home, relative)

    def read_data(self, relative):
        with open(self.data(relative), encoding="utf-8") as f:
            return f.read()


@unittest.skipUnless(os.access(FAKE_PROGRAM, os.X_OK), "TOLVEK_FAKE_PROGRAM names no program")
class InstallerTest(unittest.TestCase):
    def world(self, **kwargs):
        world = World(**kwargs)
        self.addCleanup(world.close)
        return world

    def install_old(self, w, **tree):
        """The old version installed from its installer and running; its start."""
        done = w.run(w.installer(OLD, **tree))
        self.assertEqual(done.returncode, 0, done.stderr)
        [start] = w.starts()
        return start

    def assert_links(self, w, files):
        """Each file of the install's share folder is linked into the data folder through current."""
        for relative in files:
            link = w.data(relative)
            self.assertEqual(os.readlink(link), os.path.join(w.prefix, "current", "share", relative), relative)

    def test_first_install_links_the_launcher_and_icons_and_starts_the_program(self):
        for home_name, note in (("home", "a plain home"), ("my home %1 $x`", "reserved characters")):
            with self.subTest(note):
                w = self.world(home_name=home_name)
                done = w.run(w.installer(OLD, share={"metainfo/a.xml": "<component/>\n"}))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(f"Tolvek {OLD} is installed in {w.prefix} and started.", done.stderr)

                self.assertEqual(w.current(), OLD)
                self.assertEqual(w.prefix_entries(), [OLD, "current"])
                self.assert_links(w, [LAUNCHER, ICON, "metainfo/a.xml"])
                self.assertEqual(w.read_data(ICON), f"icon of {OLD}\n")
                program = os.path.join(w.prefix, "current", "bin", "tolvek")
                launcher = w.read_data(LAUNCHER).splitlines()
                self.assertIn(f"Exec={exec_argument(program)} %u", launcher)
                self.assertIn("TryExec=" + program.replace("\\", "\\\\"), launcher)

                [start] = w.starts()
                self.assertEqual((start["version"], start["path"]),
                                 (OLD, os.path.join(w.prefix, OLD, "bin", "tolvek")))
                self.assertTrue(w.running(start["pid"]))
                self.assertIn(f"started Tolvek {OLD} (pid {start['pid']})", w.log())

    def test_a_program_that_hands_its_start_to_a_running_copy_is_installed(self):
        w = self.world()
        done = w.run(w.installer(OLD, behaviour="hand-over"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual((w.current(), w.prefix_entries()), (OLD, [OLD, "current"]))
        self.assertIn(f"Tolvek {OLD} handed its start to the copy that runs", w.log())
        self.assertNotIn(f"started Tolvek {OLD}", w.log(), "a start it did not see")

    def test_installing_again_waits_until_the_program_is_quit_and_then_replaces_it(self):
        w = self.world()
        old = self.install_old(w)
        installer = w.installer(OLD, share={"metainfo/again.xml": "<component/>\n"})
        refused = w.run(installer)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("Tolvek is running: quit it (Quit on its tray icon), then run the installer again",
                      refused.stderr)
        self.assertEqual((w.current(), w.prefix_entries(), len(w.starts())), (OLD, [OLD, "current"], 1))

        os.kill(int(old["pid"]), signal.SIGTERM)
        w.wait_for(lambda: not w.running(old["pid"]), 20, "the program to end")
        done = w.run(installer)
        self.assertEqual(done.returncode, 0, done.stderr)
        # The same version goes into a folder of its own, and the old one goes.
        self.assertEqual((w.current(), w.prefix_entries()), (f"{OLD}-1", [f"{OLD}-1", "current"]))
        self.assert_links(w, [LAUNCHER, ICON, "metainfo/again.xml"])
        self.assertEqual(w.starts()[-1]["path"], os.path.join(w.prefix, f"{OLD}-1", "bin", "tolvek"))

    def test_update_waits_for_the_program_replaces_it_and_starts_the_new_version(self):
        w = self.world()
        old = self.install_old(w, share={"only-old.txt": "old\n"})
        installer = w.updater_copy(w.installer(NEW, share={"only-new.txt": "new\n"}))
        update = w.start(installer, "--passive", "--target", old["path"], "--pid", old["pid"])
        w.wait_for(lambda: f"updating {old['path']} (pid {old['pid']})" in w.log(), 30,
                   "the installer to start its wait")
        self.assertEqual(w.current(), OLD, "nothing changes while the program runs")

        os.kill(int(old["pid"]), signal.SIGTERM)
        self.assertEqual(update.wait(60), 0, update.stderr.read())
        self.assertEqual(w.current(), NEW)
        self.assertEqual(w.prefix_entries(), [NEW, "current"], "the old version's files are gone")
        new = w.starts()[-1]
        self.assertEqual((new["version"], new["path"]), (NEW, os.path.join(w.prefix, NEW, "bin", "tolvek")))
        self.assertTrue(w.running(new["pid"]))
        self.assert_links(w, [LAUNCHER, ICON, "only-new.txt"])
        self.assertEqual(w.read_data(ICON), f"icon of {NEW}\n")
        self.assertFalse(os.path.lexists(w.data("only-old.txt")), "a link of the old version only")
        self.assertFalse(os.path.exists(os.path.dirname(installer)), "the installer's folder is left")
        log = w.log()
        self.assertIn(f"started Tolvek {NEW} (pid {new['pid']})", log)
        self.assertIn(f"removed {os.path.join(w.prefix, OLD)}", log)

    def test_a_failed_update_puts_the_old_version_back_and_starts_it(self):
        big = os.urandom(4 << 20)

        def block_the_icon(w):
            icon = w.data(ICON)
            os.remove(icon)
            os.makedirs(os.path.join(icon, "in-the-way"))

        def damage(path):
            with open(path, "r+b") as f:
                f.seek(-1000, os.SEEK_END)
                byte = f.read(1)
                f.seek(-1000, os.SEEK_END)
                f.write(bytes([byte[0] ^ 0xFF]))

        cases = [
            # name, the new tree, what to do before the update, the installer's file size limit, log,
            # the reason the program is given
            ("a_link_that_cannot_be_written", {}, block_the_icon, None,
             "could not be made", "not every link of the install could be made in "),
            ("a_file_of_the_tree_that_cannot_be_written", {"files": {"lib/big.bin": big}}, None, 1 << 20,
             "the archive could not be unpacked", "the archive could not be unpacked into "),
            ("the_new_version_ends_at_start", {"behaviour": "crash"}, None, None,
             "ended with exit code 3 before it started",
             f"Tolvek {NEW} (pid "),
            ("a_damaged_installer", {"damaged": True}, None, None,
             "the installer is damaged: its archive does not match its checksum",
             "the installer is damaged: its archive does not match its checksum"),
        ]
        for name, new_tree, before, limit, told, reason in cases:
            with self.subTest(name):
                w = self.world()
                old = self.install_old(w, share={"only-old.txt": "old\n"})
                damaged = new_tree.pop("damaged", False)
                installer = w.installer(NEW, share={"only-new.txt": "new\n"}, **new_tree)
                if damaged:
                    damage(installer)
                if before:
                    before(w)
                os.kill(int(old["pid"]), signal.SIGTERM)
                w.wait_for(lambda: not w.running(old["pid"]), 20, "the program to end")
                done = w.run(w.updater_copy(installer), "--passive", "--target", old["path"], "--pid",
                             old["pid"], file_size_limit=limit)

                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn(told, w.log())
                self.assertIn(f"Tolvek {NEW} was not installed; the version in {os.path.join(w.prefix, OLD)} "
                              "stays and is started again", w.log())
                # The old version is back in use and running; nothing of the new one is left.
                self.assertEqual((w.current(), w.prefix_entries()), (OLD, [OLD, "current"]))
                self.assert_links(w, [LAUNCHER, "only-old.txt"])
                self.assertFalse(os.path.lexists(w.data("only-new.txt")))
                again = w.wait_for(lambda: [s for s in w.starts()[1:] if s["version"] == OLD], 20,
                                   "the old version started again")
                self.assertEqual(again[-1]["path"], old["path"])
                self.assertTrue(w.running(again[-1]["pid"]))
                self.assertEqual(os.listdir(w.runtime), [], "the installer's folder is left")
                # Told before the old version starts again, which reads it.
                record = w.failure_record()
                self.assertIsNotNone(record, "the program is not told why")
                self.assertEqual((len(record), record[0]), (2, NEW))
                self.assertIn(reason, record[1])

    def test_a_target_that_is_not_a_per_user_install_is_refused_and_started_again(self):
        for with_install in (False, True):
            with self.subTest("beside a per-user install" if with_install else "alone"):
                w = self.world()
                if with_install:
                    old = self.install_old(w)
                    os.kill(int(old["pid"]), signal.SIGTERM)
                # A system package's program, in the place of /usr/bin/tolvek.
                system = w.tree("9.9.9")
                program = os.path.join(system, "bin", "tolvek")
                running = subprocess.Popen([program], env=w.env, stdin=subprocess.DEVNULL)
                w.children.append(running)
                w.wait_for(lambda: [s for s in w.starts() if s["version"] == "9.9.9"], 20, "the program")
                before = (w.current(), w.prefix_entries())

                update = w.start(w.updater_copy(w.installer(NEW)), "--passive", "--target", program,
                                 "--pid", str(running.pid))
                w.wait_for(lambda: "updating" in w.log(), 30, "the installer to start its wait")
                running.terminate()
                self.assertEqual(update.wait(60), 1)
                self.assertIn(f"{program} is not a per-user install in {w.prefix}, which this installer "
                              "updates; its own package manager updates it. It is started again unchanged",
                              w.log())
                self.assertEqual((w.current(), w.prefix_entries()), before, "the per-user install changed")
                w.wait_for(lambda: len([s for s in w.starts() if s["version"] == "9.9.9"]) == 2, 20,
                           "the program started again")
                self.assertEqual(os.listdir(w.runtime), [])

    def update_frozen_at(self, w, told, new_tree=None):
        """The old version installed and ended, its update started and frozen (its process group
        stopped) once its log tells that; (the old version's start, the installer)."""
        old = self.install_old(w, share={"only-old.txt": "old\n"})
        os.kill(int(old["pid"]), signal.SIGTERM)
        w.wait_for(lambda: not w.running(old["pid"]), 20, "the program to end")
        installer = w.updater_copy(w.installer(NEW, **(new_tree or SLOW_TREE)))
        seen = len(w.log())
        update = w.start(installer, "--passive", "--target", old["path"], "--pid", old["pid"])
        w.freeze_at(update, told, after=seen)
        return old, update

    def test_an_end_signal_puts_the_old_version_back_and_starts_it(self):
        cases = [
            # the moment, the log line that marks it, the state the signal finds
            ("while unpacking", "unpacking Tolvek", OLD),
            ("right after the switch", "switched to", NEW),
        ]
        for moment, told, current in cases:
            for name, number in (("TERM", signal.SIGTERM), ("HUP", signal.SIGHUP), ("INT", signal.SIGINT)):
                with self.subTest(f"SIG{name} {moment}"):
                    w = self.world()
                    old, update = self.update_frozen_at(w, told)
                    self.assertEqual(w.current(), current, "the moment was missed")
                    os.kill(update.pid, number)
                    os.killpg(update.pid, signal.SIGCONT)
                    self.assertEqual(update.wait(60), 128 + number, update.stderr.read())

                    phase = "unpacking" if current == OLD else "switched"
                    self.assertIn(f"ended by SIG{name} while {phase}", w.log())
                    self.assertEqual((w.current(), w.prefix_entries()), (OLD, [OLD, "current"]))
                    self.assert_links(w, [LAUNCHER, ICON, "only-old.txt"])
                    self.assertFalse(os.path.lexists(w.data("doc/file0.txt")))
                    again = w.wait_for(lambda: [s for s in w.starts()[1:]], 20, "the old version started again")
                    self.assertEqual([(s["version"], s["path"]) for s in again], [(OLD, old["path"])])
                    self.assertEqual(w.failure_record(), [NEW, f"the installer was ended by SIG{name}"])
                    self.assertEqual(os.listdir(w.runtime), [], "the installer's folder is left")
                    self.assertFalse(w.lock_taken())

    def test_what_a_killed_update_left_goes_at_the_next_run(self):
        for moment, told in (("while unpacking", "unpacking Tolvek"), ("right after the switch", "switched to")):
            with self.subTest(moment):
                w = self.world()
                _, update = self.update_frozen_at(w, told)
                os.killpg(update.pid, signal.SIGKILL)
                update.wait(20)
                left_in_runtime = os.listdir(w.runtime)
                self.assertEqual(len(left_in_runtime), 1, "the killed installer's folder")
                # Its unpack may take a moment longer to go.
                w.wait_for(lambda: not w.lock_taken(), 20, "a killed installer to let go of the lock")
                entries = w.prefix_entries()
                if moment == "while unpacking":
                    self.assertEqual(w.current(), OLD)
                    self.assertEqual([e for e in entries if not e.startswith(".unpacking-")], [OLD, "current"])
                    self.assertEqual(len(entries), 3, "one half-unpacked tree")
                else:
                    self.assertEqual((w.current(), entries), (NEW, [OLD, NEW, "current"]))

                # Any installer's next run clears it, here a first install of a later version.
                done = w.run(w.installer("0.2.16"))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual((w.current(), w.prefix_entries()), ("0.2.16", ["0.2.16", "current"]))
                self.assertEqual(os.listdir(w.runtime), [])
                log = w.log()
                self.assertIn(f"removed {os.path.realpath(w.runtime)}/{left_in_runtime[0]}, which an "
                              "interrupted update left", log)
                if moment == "while unpacking":
                    self.assertRegex(log, r"removed \S+/\.unpacking-\w+, which an interrupted update left")
                else:
                    self.assertIn(f"removed {os.path.realpath(w.prefix)}/{OLD}, which an interrupted update "
                                  "left", log)

    def test_the_lock_handed_over_keeps_starts_waiting_until_the_new_version_is_in_use(self):
        w = self.world()
        old = self.install_old(w)
        # The running copy's share of the lock, taken exclusively and handed to the installer.
        lock = os.open(os.path.join(w.prefix, ".install.lock"), os.O_RDWR)
        fcntl.flock(lock, fcntl.LOCK_EX)
        installer = w.updater_copy(w.installer(NEW, **SLOW_TREE))
        seen = len(w.log())
        update = w.start(installer, "--passive", "--target", old["path"], "--pid", old["pid"], lock_fd=lock)
        os.close(lock)
        w.wait_for(lambda: "updating" in w.log(), 30, "the installer to start its wait")
        self.assertTrue(w.lock_taken(), "the lock was let go when the program's copy of it went")
        os.kill(int(old["pid"]), signal.SIGTERM)
        w.freeze_at(update, "switched to", after=seen)
        self.assertTrue(w.lock_taken(), "a start may come before the new version's links")
        os.killpg(update.pid, signal.SIGCONT)
        self.assertEqual(update.wait(60), 0, update.stderr.read())
        self.assertFalse(w.lock_taken())
        self.assertEqual((w.current(), w.prefix_entries()), (NEW, [NEW, "current"]))
        self.assertEqual(w.starts()[-1]["version"], NEW)

    def test_an_install_that_another_keeps_locked_is_left_as_it_is(self):
        w = self.world()
        old = self.install_old(w)
        held = os.open(os.path.join(w.prefix, ".install.lock"), os.O_RDWR)
        self.addCleanup(os.close, held)
        fcntl.flock(held, fcntl.LOCK_SH)  # a copy that does not end
        update = w.start(w.updater_copy(w.installer(NEW)), "--passive", "--target", old["path"], "--pid",
                         old["pid"])
        os.kill(int(old["pid"]), signal.SIGTERM)
        self.assertEqual(update.wait(90), 1, update.stderr.read())
        reason = "another installer or copy of Tolvek kept the install's lock for 30 s"
        self.assertIn(reason + "; nothing was changed", w.log())
        self.assertEqual(w.failure_record(), [NEW, reason])
        self.assertEqual((w.current(), w.prefix_entries()), (OLD, [OLD, "current"]))
        again = w.wait_for(lambda: w.starts()[1:], 20, "the old version started again")
        self.assertEqual([(s["version"], s["path"]) for s in again], [(OLD, old["path"])])

    def test_a_program_that_does_not_end_is_left_alone(self):
        w = self.world()
        old = self.install_old(w)
        started = time.monotonic()
        done = w.run(w.updater_copy(w.installer(NEW)), "--passive", "--target", old["path"], "--pid", old["pid"])
        self.assertGreaterEqual(time.monotonic() - started, 30, "the wait is 30 s")
        self.assertEqual(done.returncode, 1)
        self.assertIn(f"the program (pid {old['pid']}) did not end within 30 s; nothing was changed", w.log())
        self.assertEqual((w.current(), w.prefix_entries()), (OLD, [OLD, "current"]))
        self.assertEqual(len(w.starts()), 1)
        self.assertTrue(w.running(old["pid"]))


if __name__ == "__main__":
    unittest.main()
