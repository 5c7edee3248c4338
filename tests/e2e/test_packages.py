"""The project's package lists (scripts/packages-*.txt) hold everything that is used.

    TOLVEK_E2E_BINARY=build/.../tolvek_e2e python3 -m unittest -v test_packages

RunListTest runs the end-to-end build as a user would, twice (the second run
reads back the cookies the first one stored), follows an outside link through
xdg-open to the session's browser, and meanwhile collects every file that the
program and its web-engine helpers map or hold open, and every program they
start. Each file's Debian package must be on the run list or be pulled in by a
package on it (Depends and Pre-Depends, recursively); what Debian's Essential
packages pull in is on every system and needs no listing. Files of no package
(the build tree, /tmp, the profile, the harness's own) need none either.
The program's other starts, the installer and the relaunch after a hang, run
files of no package (a downloaded file, the program itself), so they are not
exercised here.

ToolListTest checks that the tools the tests and the build start come from
packages of the test and build lists.
"""

import os
import shutil
import subprocess
import unittest

import debian_packages
import harness
import program_files

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "..", "scripts")
BINARY = harness.binary_from_env()
OUTSIDE = "http://outside.test/page?from=tolvek"
START_TIMEOUT = 60


def package_list(name):
    return debian_packages.read_package_list(os.path.join(SCRIPTS, f"packages-{name}.txt"))


def undeclared(db, owners, lists):
    """{package: [file, ...]} of the owned files whose packages the lists do not cover."""
    covered = db.base_system() | db.pulled_in([p for name in lists for p in package_list(name)])
    missing = {}
    for path, packages in sorted(owners.items()):
        # A file that two packages ship is covered when either is there.
        if packages and not packages & covered:
            for package in sorted(packages):
                missing.setdefault(package, []).append(path)
    return missing


def report(missing, where):
    return "\n".join(
        f"  {package}: {', '.join(paths[:3])}{' ...' if len(paths) > 3 else ''} ({where(paths[0])})"
        for package, paths in sorted(missing.items())
    )


class PackageRulesTest(unittest.TestCase):
    """The reading of the dpkg database, on fixed texts."""

    def test_relations_become_groups_of_names(self):
        cases = [
            ("libc6 (>= 2.34), libgcc-s1", [["libc6"], ["libgcc-s1"]]),
            ("default-dbus-session-bus | dbus-session-bus", [["default-dbus-session-bus", "dbus-session-bus"]]),
            ("python3:any (>= 3.11~), libfoo1:amd64", [["python3"], ["libfoo1"]]),
            ("", []),
        ]
        for text, groups in cases:
            with self.subTest(text=text):
                self.assertEqual(debian_packages.parse_relations(text), groups)

    def test_pulled_in_follows_depends_alternatives_and_providers_but_not_the_rest(self):
        show = "\n".join("\t".join(fields) for fields in [
            ("ii ", "app", "", "libpre (>= 1)", "liba, missing-alt | libalt, virtual-thing", ""),
            ("ii ", "liba", "", "", "libdeep:any", ""),
            ("ii ", "libdeep", "", "", "", ""),
            ("ii ", "libpre", "", "", "", ""),
            ("ii ", "libalt", "", "", "", ""),
            ("ii ", "provider", "", "", "", "virtual-thing (= 1)"),
            ("ii ", "unrelated", "", "", "", ""),
            ("ii ", "shell", "yes", "", "libshell", ""),
            ("ii ", "libshell", "", "", "", ""),
            ("rc ", "removed", "", "", "", ""),
            ("ii ", "libarch", "", "", "libone", ""),
            ("ii ", "libarch", "", "", "libtwo", ""),
            ("ii ", "libone", "", "", "", ""),
            ("ii ", "libtwo", "", "", "", ""),
        ])
        db = debian_packages.PackageDb(debian_packages.PackageDb.parse_show_output(show))
        self.assertEqual(db.pulled_in(["app"]), {"app", "liba", "libdeep", "libpre", "libalt", "provider"})
        self.assertEqual(db.pulled_in(["libarch"]), {"libarch", "libone", "libtwo"},
                         "the architectures of one package depend together")
        self.assertEqual(db.base_system(), {"shell", "libshell"})
        self.assertEqual(db.not_installed(["app", "removed", "virtual-thing", "nowhere"]), ["removed", "nowhere"])

    def test_owners_are_found_under_either_name_of_merged_usr(self):
        cases = [
            ("/lib/x86_64-linux-gnu/libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1"),
            ("/usr/lib/x86_64-linux-gnu/libz.so.1", "/lib/x86_64-linux-gnu/libz.so.1"),
            ("/usr/bin/xdg-open", "/bin/xdg-open"),
            ("/sbin/ldconfig", "/usr/sbin/ldconfig"),
            ("/lib64/ld-linux-x86-64.so.2", "/usr/lib64/ld-linux-x86-64.so.2"),
        ]
        for path, twin in cases:
            with self.subTest(path=path):
                self.assertEqual(debian_packages.path_aliases(path)[0], path)
                self.assertIn(twin, debian_packages.path_aliases(path))
        self.assertEqual(debian_packages.path_aliases("/usr/share/no-such-file"), ["/usr/share/no-such-file"])
        parsed = debian_packages.parse_search_output(
            "libc6:amd64: /lib/x86_64-linux-gnu/libc.so.6\n"
            "diversion by dash from: /bin/sh\n"
            "base-files, base-passwd: /usr/share/doc\n"
        )
        self.assertEqual(parsed, {"/lib/x86_64-linux-gnu/libc.so.6": {"libc6"},
                                  "/usr/share/doc": {"base-files", "base-passwd"}})
        # On the machine itself: the C library by both of its names, and no owner for a file of
        # the test's own.
        libc = "/usr/lib/x86_64-linux-gnu/libc.so.6"
        if os.path.exists(libc):
            owners = debian_packages.file_owners([libc, "/lib/x86_64-linux-gnu/libc.so.6", __file__])
            self.assertEqual(owners, {libc: {"libc6"}, "/lib/x86_64-linux-gnu/libc.so.6": {"libc6"},
                                      __file__: set()})

    def test_every_listed_package_is_installed(self):
        db = debian_packages.PackageDb.installed()
        for name in ("build", "test", "run"):
            with self.subTest(list=name):
                self.assertEqual(db.not_installed(package_list(name)), [],
                                 f"scripts/packages-{name}.txt names packages that are not installed "
                                 "(run scripts/install-deps)")


class ToolListTest(unittest.TestCase):
    """The tools the tests and the build start come from the test and build lists."""

    def check_tools(self, paths, lists):
        db = debian_packages.PackageDb.installed()
        owners = debian_packages.file_owners(paths)
        unowned = [p for p, packages in owners.items() if not packages]
        self.assertEqual(unowned, [], "tools that no Debian package ships")
        missing = undeclared(db, owners, lists)
        if missing:
            self.fail(f"packages missing from scripts/packages-{'/'.join(lists)}.txt:\n"
                      + report(missing, lambda path: "started by the tests"))

    def test_the_harness_tools_come_from_the_test_list(self):
        # Python itself may come from elsewhere (the build's choice); the D-Bus helpers need
        # Debian's, which has gi.
        tools = ["Xvfb", "dbus-daemon", "xwininfo", "xdotool", "import", "gdbus", "minisign", "openssl", "certutil", "lldb",
                 "xprop", "identify", "stream", "setsid"]
        found = {tool: shutil.which(tool) for tool in tools}
        self.assertEqual([t for t, path in found.items() if not path], [], "tools not on PATH")
        paths = [os.path.realpath(p) for p in found.values()]
        gi = harness.python_with_gi()
        self.assertIsNotNone(gi, "no interpreter imports gi")
        module = subprocess.run([gi, "-c", "import gi; print(gi.__file__)"], capture_output=True, text=True,
                                check=True).stdout.strip()
        self.check_tools(paths + [os.path.realpath(gi), module], ["test"])

    def test_the_package_tools_come_from_the_build_and_test_lists(self):
        # cpack runs file and dpkg-shlibdeps; the tests check the install and the package with the rest.
        tools = ["file", "dpkg-shlibdeps", "dpkg-checkbuilddeps", "dpkg-deb", "gzip", "lintian",
                 "desktop-file-validate", "appstreamcli"]
        found = {tool: shutil.which(tool) for tool in tools}
        self.assertEqual([t for t, path in found.items() if not path], [], "tools not on PATH")
        self.check_tools([os.path.realpath(p) for p in found.values()], ["build", "test"])

    @unittest.skipUnless(os.environ.get("TOLVEK_BUILD_TOOLS"), "TOLVEK_BUILD_TOOLS names no tools (run via CTest)")
    def test_the_build_tools_come_from_the_build_and_test_lists(self):
        paths = [os.path.realpath(p) for p in os.environ["TOLVEK_BUILD_TOOLS"].split(os.pathsep) if p]
        self.check_tools(paths, ["build", "test"])


@unittest.skipUnless(BINARY, "TOLVEK_E2E_BINARY does not name the end-to-end build of the program")
class RunListTest(unittest.TestCase):
    def wait_for_page(self, h, seen):
        """Waits for the window to show the test app with its heading drawn, noting what is used."""

        def drawn():
            seen.sample(h.program.pid)
            window = h.main_window()
            if not (window and window["viewable"]):
                return False
            return harness.app_page_drawn(h.screenshot(window))

        h.wait_for(drawn, START_TIMEOUT, "the window showing the test app with its heading")

    def test_every_package_the_running_program_uses_is_on_the_run_list(self):
        seen = program_files.ProgramFiles()
        with harness.Harness(BINARY) as h:
            h.install_browser()
            h.start_program()
            self.wait_for_page(h, seen)
            h.click_tray_menu("Quit")
            self.assertEqual(h.wait_program_exit(), 0)
            self.assertTrue(os.path.exists(os.path.join(h.app_data_dir, "webview", "Cookies")),
                            "the first run leaves a cookie store for the second one to read")

            # The second run reads the stored cookies, and its page follows an outside link.
            h.update_webapp(page_html=(
                "<script>addEventListener('load', () => setTimeout(() => "
                f"{{ location.href = '{OUTSIDE}'; }}, 200));</script>"
            ))
            h.start_program()
            self.wait_for_page(h, seen)
            h.wait_for(lambda: seen.sample(h.program.pid) or h.browser_opened(), START_TIMEOUT,
                       "the outside link in the browser")
            seen.sample(h.program.pid)  # xdg-open waits for the browser meanwhile
            h.release_browser()
            self.assertEqual(h.browser_opened(), [OUTSIDE])
            self.assertEqual([l for l in h.log_lines() if " cookies: " in l or " outside: " in l], [],
                             "the stored cookies were read and the link opened")
            seen.sample(h.program.pid)

        self.assertEqual(seen.unreadable, {}, "processes whose files cannot be read")
        self.assertTrue(any(os.path.basename(p) == "xdg-open" for p in seen.started),
                        f"xdg-open was seen running; started: {sorted(seen.started)}")
        self.assertTrue(any(os.path.basename(p) == "QtWebEngineProcess" for p in seen.files),
                        "the web engine's helpers were seen")

        db = debian_packages.PackageDb.installed()
        used = dict(seen.files)
        used.update((path, "started by " + command) for path, command in seen.started.items())
        missing = undeclared(db, debian_packages.file_owners(used), ["run"])
        if missing:
            self.fail("packages that the program uses and scripts/packages-run.txt neither lists "
                      "nor pulls in:\n" + report(missing, used.get))


if __name__ == "__main__":
    unittest.main()
