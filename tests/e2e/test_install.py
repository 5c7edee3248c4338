"""The install rules and the Debian package, on the built tree.

    TOLVEK_BUILD_DIR=build/test python3 -m unittest -v test_install

InstallTest installs the build with cmake --install, into a per-user prefix
with a space in its path and as a staged system install (DESTDIR), and checks
what a desktop reads: the launcher (desktop-file-validate, and its Exec names
the installed program), the AppStream metadata (appstreamcli validate), the
icons in the hicolor folders of their real sizes.

PackageTest makes the Debian package with CPack, has lintian check it, checks
that its dependencies (the shared-library scan and the run list) are met on
this machine (dpkg-checkbuilddeps reads the package database and changes
nothing), unpacks it into a folder (dpkg-deb -x: nothing is installed on the
machine) and starts the unpacked program under the harness. That is the
product build, which shows https://app.tolvek.example/, an address no test
can serve; so what is checked is its start line, its window showing the
offline page with the bundle icons, its tray item, and Quit.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

import debian_packages
import harness
from test_shell import desktop_entry, exec_arguments

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = os.environ.get("TOLVEK_BUILD_DIR", "")
CMAKE = os.environ.get("TOLVEK_CMAKE") or shutil.which("cmake")
CPACK = os.environ.get("TOLVEK_CPACK") or shutil.which("cpack")
SKIP_REASON = "TOLVEK_BUILD_DIR does not name a configured build folder (run through CTest)"
APP_ID = harness.APP_ID
VERSION = "0.2.14"
START_TIMEOUT = 60

# What the install puts below its prefix.
INSTALLED = {
    "bin/tolvek",
    f"share/applications/{APP_ID}.desktop",
    f"share/metainfo/{APP_ID}.metainfo.xml",
    f"share/icons/hicolor/32x32/apps/{APP_ID}.png",
    f"share/icons/hicolor/128x128/apps/{APP_ID}.png",
    f"share/icons/hicolor/256x256/apps/{APP_ID}.png",
    "share/man/man1/tolvek.1.gz",
    "share/doc/tolvek/copyright",
    "share/doc/tolvek/changelog.gz",
}


def files_below(root):
    return {
        os.path.relpath(os.path.join(folder, name), root)
        for folder, _, names in os.walk(root)
        for name in names
    }


def png_size(path):
    with open(path, "rb") as f:
        header = f.read(24)
    assert header[:8] == b"\x89PNG\r\n\x1a\n" and header[12:16] == b"IHDR", path
    return int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")


def launcher_program(path):
    """The Exec command of a launcher as its arguments, with the doubled percent signs undone."""
    return [a.replace("%%", "%") for a in exec_arguments(desktop_entry(path)["Exec"])]


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=300, **kwargs)


class InstalledFilesCheck(unittest.TestCase):
    def check_installed(self, root, prefix):
        """The files below root (the install's prefix as it lands on disk) for a program that
        runs from prefix."""
        self.assertEqual(files_below(root), INSTALLED)
        self.assertTrue(os.access(os.path.join(root, "bin/tolvek"), os.X_OK))
        for size in (32, 128, 256):
            icon = os.path.join(root, f"share/icons/hicolor/{size}x{size}/apps/{APP_ID}.png")
            self.assertEqual(png_size(icon), (size, size), icon)

        launcher = os.path.join(root, f"share/applications/{APP_ID}.desktop")
        validated = run(["desktop-file-validate", launcher])
        self.assertEqual((validated.returncode, validated.stdout + validated.stderr), (0, ""))
        entry = desktop_entry(launcher)
        self.assertEqual(launcher_program(launcher), [os.path.join(prefix, "bin/tolvek")])
        self.assertEqual((entry["Icon"], entry["StartupWMClass"]), (APP_ID, APP_ID))
        self.assertEqual(entry["Name"], "Tolvek")

        metainfo = os.path.join(root, f"share/metainfo/{APP_ID}.metainfo.xml")
        validated = run(["appstreamcli", "validate", "--no-net", "--pedantic", metainfo])
        self.assertEqual(validated.returncode, 0, validated.stdout + validated.stderr)
        with open(metainfo, encoding="utf-8") as f:
            text = f.read()
        for part in (f"<id>{APP_ID}</id>", f'<launchable type="desktop-id">{APP_ID}.desktop</launchable>',
                     f'<release version="{VERSION}"'):
            self.assertIn(part, text)


@unittest.skipUnless(BUILD_DIR, SKIP_REASON)
class InstallTest(InstalledFilesCheck):
    def test_install_puts_the_program_launcher_icons_and_metadata_below_any_prefix(self):
        with tempfile.TemporaryDirectory(prefix="tolvek-install-") as tmp:
            user_prefix = os.path.join(tmp, "home", "a user", ".local")
            stage = os.path.join(tmp, "stage")
            cases = [
                ("a per-user prefix", user_prefix, None, user_prefix),
                ("a staged system install", "/usr", stage, os.path.join(stage, "usr")),
            ]
            for name, prefix, destdir, root in cases:
                with self.subTest(name):
                    env = dict(os.environ)
                    env.pop("DESTDIR", None)
                    if destdir:
                        env["DESTDIR"] = destdir
                    installed = run([CMAKE, "--install", BUILD_DIR, "--prefix", prefix], env=env)
                    self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
                    self.check_installed(root, prefix)


    def test_launcher_names_the_program_under_any_prefix_that_can_be_written(self):
        # The launcher's own install step, run alone for prefixes a user's home folder may have
        # (CMake itself installs to no path with a backslash or a semicolon).
        script = os.path.join(HERE, "..", "..", "cmake", "InstallDesktopEntry.cmake")
        template = os.path.join(HERE, "..", "..", "resources", "linux", f"{APP_ID}.desktop.in")
        prefixes = ["/usr", "/home/a user/.local", "/opt/100%/x", '/home/"q"/$HOME/`id`',
                    "/home/it's&|<>~*?#()"]
        with tempfile.TemporaryDirectory(prefix="tolvek-launcher-") as tmp:
            for number, prefix in enumerate(prefixes + ["/home/new\nline", "/home/tab\there"]):
                with self.subTest(prefix=prefix):
                    stage = os.path.join(tmp, str(number))
                    written = run(
                        [CMAKE, f"-DCMAKE_INSTALL_PREFIX={prefix}", f"-DTOLVEK_DESKTOP_ENTRY_TEMPLATE={template}",
                         f"-DTOLVEK_DESKTOP_ENTRY_FOLDER={tmp}", f"-DTOLVEK_DESKTOP_ENTRY_NAME={APP_ID}.desktop",
                         "-DTOLVEK_INSTALL_BINDIR=bin", "-DTOLVEK_INSTALL_DATADIR=share",
                         "-DTOLVEK_PROGRAM_NAME=tolvek", "-P", script],
                        env={**os.environ, "DESTDIR": stage})
                    launcher = stage + os.path.join(prefix, "share", "applications", f"{APP_ID}.desktop")
                    if any(c in prefix for c in "\n\t"):
                        self.assertNotEqual(written.returncode, 0, "a launcher has no control characters")
                        self.assertFalse(os.path.exists(launcher))
                        continue
                    self.assertEqual(written.returncode, 0, written.stdout + written.stderr)
                    self.assertEqual(launcher_program(launcher), [prefix + "/bin/tolvek"])
                    validated = run(["desktop-file-validate", launcher])
                    self.assertEqual(validated.stdout + validated.stderr, "")
            self.assertEqual(sorted(os.listdir(tmp)), [str(n) for n in range(len(prefixes))],
                             "no file of the install step is left behind")


@unittest.skipUnless(BUILD_DIR, SKIP_REASON)
class PackageTest(InstalledFilesCheck):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tolvek-package-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def make_package(self):
        made = run([CPACK, "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-G", "DEB",
                    "-B", os.path.join(self.tmp, "out")])
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        package = os.path.join(self.tmp, "out", f"tolvek_{VERSION}_amd64.deb")
        if not os.path.exists(package):
            found = [n for n in os.listdir(os.path.join(self.tmp, "out")) if n.endswith(".deb")]
            self.assertEqual(len(found), 1, found)
            package = os.path.join(self.tmp, "out", found[0])
        return package

    def test_package_passes_lintian_has_its_dependencies_met_and_its_program_starts(self):
        package = self.make_package()

        fields = run(["dpkg-deb", "--field", package, "Package", "Version", "Depends"])
        self.assertEqual(fields.returncode, 0, fields.stderr)
        control = dict(line.split(": ", 1) for line in fields.stdout.splitlines())
        self.assertEqual((control["Package"], control["Version"]), ("tolvek", VERSION))
        depended = [group[0] for group in debian_packages.parse_relations(control["Depends"])]
        run_list = debian_packages.read_package_list(os.path.join(HERE, "..", "..", "scripts",
                                                                  "packages-run.txt"))
        self.assertEqual(sorted(set(depended)), sorted(depended), "no package depended on twice")
        self.assertEqual([p for p in run_list if p not in depended], [], "the run list is in Depends")
        self.assertIn("libc6 (>=", control["Depends"], "the shared-library scan gives versions")

        lintian = ["lintian", "--fail-on", "error", package]
        if os.geteuid() == 0:
            lintian.insert(1, "--allow-root")
        checked = run(lintian)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        met = run(["dpkg-checkbuilddeps", "-d", control["Depends"], "/dev/null"])
        self.assertEqual(met.returncode, 0, met.stdout + met.stderr)

        root = os.path.join(self.tmp, "root")
        unpacked = run(["dpkg-deb", "-x", package, root])
        self.assertEqual(unpacked.returncode, 0, unpacked.stderr)
        self.check_installed(os.path.join(root, "usr"), "/usr")
        self.assertEqual(files_below(root), {"usr/" + p for p in INSTALLED}, "nothing outside /usr")

        with harness.Harness(os.path.join(root, "usr/bin/tolvek"), webapp=False) as h:
            program = h.start_program()
            h.wait_for(lambda: any(l.endswith(f" start: Tolvek {VERSION} (pid {program.pid})")
                                   for l in h.log_lines()), START_TIMEOUT, "the start line")
            item = h.tray_item(timeout=START_TIMEOUT)
            self.assertEqual(h.tray_item_properties(item)["Title"], "Tolvek")

            def offline_page():
                window = h.main_window()
                if not (window and window["viewable"]):
                    return None
                return harness.offline_palette(h.screenshot(window)) and window

            window = h.wait_for(offline_page, START_TIMEOUT, "the offline page in the window")
            self.assertEqual(sorted(h.window_icons(window)), [(32, 32), (128, 128), (256, 256)])
            self.assertEqual(h.window_class(window), ("tolvek", APP_ID))
            h.click_tray_menu("Quit", item)
            self.assertEqual(h.wait_program_exit(30), 0)


if __name__ == "__main__":
    unittest.main()
