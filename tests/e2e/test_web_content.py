"""End to end: what a page's content can do to the program, on the real web view.

Page scripts that open, fill, send away and close popups; a flood of popups
against the main process's memory; the page's renderer killed, once and again
and again; downloads of every kind, with hostile names, into the download
folder of the test's HOME; the page's context menu. The program must live
through all of it, leave no empty window and no file outside that folder.
"""

import os
import signal
import time
import unittest
import urllib.parse

import harness

BINARY = harness.binary_from_env()
MISSING = harness.missing_tools()
SKIP_REASON = (
    "TOLVEK_E2E_BINARY does not name the end-to-end build" if not BINARY
    else "the machine lacks: " + ", ".join(MISSING)
)
START_TIMEOUT = 90
STEP_TIMEOUT = 30
# A popup that never gets a page of its own closes after 30 s without one.
BLANK_POPUP_LIMIT = 30

# The page's helpers: beacons to the web app, and a watch on a popup that
# tells when it is closed.
BEACONS = (
    "<script>"
    "function beacon(path, query) { navigator.sendBeacon(path + '?' + (query || '')); }"
    "function watch(popup, name) { if (!popup) { beacon('/popup-null', 'name=' + name); return; }"
    "  const timer = setInterval(() => { if (popup.closed) { clearInterval(timer);"
    "    beacon('/popup-closed', 'name=' + name); } }, 100); }"
    "addEventListener('message', e => beacon('/opener-message', 'data=' + encodeURIComponent(e.data)));"
    "</script>"
)


def script_page(code):
    """Page HTML whose script runs once, in the main window only (not in its popups)."""
    return BEACONS + "<script>if (!window.opener) addEventListener('load', () => {" + code + "});</script>"


def page(title, script=""):
    return {"html": f"<!doctype html><title>{title}</title><p>{title}</p><script>{script}</script>",
            "times": 1000}


def descendants(pid):
    """The process ids below pid, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except (OSError, IndexError, ValueError):
            pass
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def renderers(pid):
    out = []
    for child in descendants(pid):
        try:
            with open(f"/proc/{child}/cmdline", "rb") as f:
                if b"--type=renderer" in f.read():
                    out.append(child)
        except OSError:
            pass
    return out


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


@unittest.skipUnless(BINARY and not MISSING, SKIP_REASON)
class WebContentTest(unittest.TestCase):
    def beacons(self, h, path, query_part=""):
        return [r for r in h.requests("POST", path) if query_part in r["query"]]

    def viewable_popups(self, h):
        main = h.main_window()
        return [w for w in h.windows_of() if w.get("viewable") and (not main or w["id"] != main["id"])]

    def test_popup_scripts_cannot_end_the_program_and_leave_no_empty_window(self):
        cases = {
            # Filled in by script: never drawn, so the engine never fails on
            # it; it has no page of its own and closes.
            "write": "const w = window.open(''); w.document.write('<h1>written</h1>'); watch(w, 'write');",
            "javascript": "watch(window.open(\"javascript:document.title='x'\"), 'javascript');",
            "write-then-app": "const w = window.open('/popup-app'); w.document.write('<h1>x</h1>');"
                              " watch(w, 'write-then-app');",
            # Given a page of the app: shown, reports to its opener, closes itself.
            "blank-then-app": "const w = window.open(''); watch(w, 'blank-then-app');"
                              " setTimeout(() => { w.location = '/popup-app'; }, 300);",
            "closes-itself": "watch(window.open('/self-closing'), 'closes-itself');",
            # Kept open by its page until the opener closes it.
            "opener-closes": "const w = window.open('/stays'); watch(w, 'opener-closes');"
                             " const t = setInterval(() => { try { if (w.location.pathname === '/stays'"
                             " && w.document.readyState === 'complete') { clearInterval(t);"
                             " beacon('/stays-loaded'); setTimeout(() => w.close(), 500); } } catch (e) {} }, 50);",
            # Nothing that can be shown: closed at once.
            "unloadable": "watch(window.open('/unloadable'), 'unloadable');",
            "to-mailto": "watch(window.open('/to-mailto'), 'to-mailto');",
            "download": "watch(window.open('/popup-file'), 'download');",
        }
        code = "".join(f"setTimeout(() => {{ {js} }}, {i * 400});" for i, js in enumerate(cases.values()))
        with harness.Harness(BINARY) as h:
            h.configure_webapp(session=h.session, page_html=script_page(code), queues={
                "GET /popup-app": [page("App popup", "if (window.opener) window.opener.postMessage('app-popup', '*');"
                                                     " setTimeout(() => window.close(), 1500);")],
                "GET /self-closing": [page("Closing", "setTimeout(() => window.close(), 1000);")],
                "GET /stays": [page("Stays")],
                "GET /unloadable": [{"drop": True, "times": 10}],
                "GET /popup-file": [{"text": "from a popup", "content_type": "application/octet-stream",
                                     "headers": [["Content-Disposition", 'attachment; filename="popup.txt"']],
                                     "times": 10}],
                "GET /to-mailto": [{"status": 302, "headers": [["Location", "mailto:someone@outside.example"]],
                                    "times": 10}],
            })
            h.start_program()
            h.wait_for(lambda: h.requests("GET", "/"), START_TIMEOUT, "the page")
            h.wait_for_app_page(START_TIMEOUT)
            shown = set()

            def all_closed():
                for popup in self.viewable_popups(h):
                    shown.add(popup["name"])
                closed = {r["query"] for r in h.requests("POST", "/popup-closed")}
                return all(f"name={name}" in closed for name in cases)

            h.wait_for(all_closed, BLANK_POPUP_LIMIT + STEP_TIMEOUT, "every popup closed")
            self.assertIsNone(h.program.poll(), "the program lives")
            self.assertFalse(h.requests("POST", "/popup-null"), "every popup was opened")
            # Beacons and the download may come in after the popups closed.
            h.wait_for(lambda: self.beacons(h, "/opener-message", "data=app-popup"), STEP_TIMEOUT,
                       "the app popup's message to its opener")
            h.wait_for(lambda: h.requests("POST", "/stays-loaded"), STEP_TIMEOUT, "the kept popup loaded")
            # The popup that turned into a download saved it, in ~/Downloads
            # where the user's folders name none.
            saved = os.path.join(h.home, "Downloads", "popup.txt")

            def saved_bytes():
                try:
                    with open(saved, "rb") as f:
                        return f.read()
                except FileNotFoundError:
                    return None

            h.wait_for(lambda: saved_bytes() == b"from a popup", STEP_TIMEOUT, "the popup's download saved")
            # The written and the unloadable ones never showed a window.
            for name in shown:
                self.assertTrue(name and name.split(" ")[0] in ("App", "Closing", "Stays"), shown)
            self.assertEqual(self.viewable_popups(h), [], "no window is left but the main one")
            h.wait_for_app_page(STEP_TIMEOUT)

    def test_hundreds_of_popups_give_their_memory_back_and_none_outlives_the_profile(self):
        flood = (
            "async function flood(n) {"
            "  for (let i = 0; i < n; i++) {"
            "    const w = window.open('/small?i=' + i, 'p' + i, 'width=300,height=200');"
            "    await new Promise(done => { const t = setInterval(() => {"
            "      try { if (w.document.readyState === 'complete' && w.location.pathname === '/small') {"
            "        clearInterval(t); done(); } } catch (e) {} }, 20); });"
            "    w.close();"
            "    await new Promise(done => { const t = setInterval(() => {"
            "      if (w.closed) { clearInterval(t); done(); } }, 20); });"
            "  }"
            "}"
            "async function waitFor(path) { while (!(await fetch(path)).ok) await new Promise(r => setTimeout(r, 300)); }"
            "(async () => {"
            "  beacon('/waiting'); await waitFor('/go'); await flood(200); beacon('/flooded');"
            "  await waitFor('/open-one'); window.kept = window.open('/small?kept=1', 'kept'); beacon('/kept');"
            "})();"
        )
        with harness.Harness(BINARY) as h:
            h.configure_webapp(session=h.session, page_html=script_page(flood), queues={
                "GET /small": [page("Small")],
                "GET /go": [{"status": 404, "times": 1000}],
                "GET /open-one": [{"status": 404, "times": 1000}],
            })
            h.start_program()
            h.wait_for(lambda: h.requests("POST", "/waiting"), START_TIMEOUT, "the page")
            h.wait_for_app_page(START_TIMEOUT)
            time.sleep(8)  # the start's freed memory has gone back by then
            before = rss_mib(h.program.pid)
            h.update_webapp(queues={"GET /small": [page("Small")], "GET /open-one": [{"status": 404, "times": 1000}]})
            h.wait_for(lambda: h.requests("POST", "/flooded"), 600, "200 popups opened and closed")
            time.sleep(8)
            after = rss_mib(h.program.pid)
            print(f"\nmain process RSS: {before:.0f} MiB before 200 popups, {after:.0f} MiB after")
            self.assertLess(after - before, 100, f"RSS {before:.0f} -> {after:.0f} MiB")
            self.assertEqual(len(h.requests("GET", "/small")), 200)

            h.update_webapp(queues={"GET /small": [page("Small")]})
            h.wait_for(lambda: h.requests("POST", "/kept"), STEP_TIMEOUT, "a popup kept open")
            h.wait_for(lambda: self.viewable_popups(h), STEP_TIMEOUT, "the kept popup shown")
            h.click_tray_menu("Quit")
            self.assertEqual(h.wait_program_exit(60), 0)
            self.assertNotIn("Release of profile requested", h.program_stderr())

    def test_a_killed_renderer_is_reloaded_and_one_that_keeps_dying_leaves_the_offline_page(self):
        with harness.Harness(BINARY) as h:
            h.start_program()
            h.wait_for_app_page(START_TIMEOUT)
            program = h.program.pid
            loads = len(h.requests("GET", "/"))

            def kill_renderer():
                victims = h.wait_for(lambda: renderers(program), STEP_TIMEOUT, "the renderer")
                for pid in victims:
                    os.kill(pid, signal.SIGKILL)
                h.wait_for(lambda: not set(victims) & set(renderers(program)), STEP_TIMEOUT, "the renderer gone")

            def ended_lines():
                return [l for l in h.log_lines() if "webview: the renderer of main ended" in l]

            kill_renderer()
            killed = time.monotonic()
            h.wait_for(lambda: len(h.requests("GET", "/")) > loads, 20, "the page loaded again")
            h.wait_for_app_page(20)
            print(f"\nthe page was drawn again {time.monotonic() - killed:.1f} s after the kill")
            lines = ended_lines()
            self.assertEqual(len(lines), 1, lines)
            self.assertIn("it was killed, exit code 9", lines[0])
            self.assertTrue(lines[0].endswith(f"reloading {h.app_url}"), lines[0])

            # Four more in a row: two more reloads, then the offline page
            # stays, however often its renderer dies too.
            offline = lambda: harness.offline_palette(h.screenshot(h.main_window()))
            for count in (2, 3):
                kill_renderer()
                h.wait_for(lambda: len(h.requests("GET", "/")) >= loads + count, 20, f"reload {count}")
                h.wait_for_app_page(20)
            for count in (4, 5):
                kill_renderer()
                h.wait_for(lambda: len(ended_lines()) >= count, STEP_TIMEOUT, f"the log line of end {count}")
                time.sleep(1)
                h.wait_for(offline, STEP_TIMEOUT, "the offline page in the window")
            time.sleep(2)
            self.assertIsNone(h.program.poll())
            self.assertEqual(len(h.requests("GET", "/")), loads + 3, "three reloads within the minute")
            lines = ended_lines()
            self.assertEqual(len(lines), 5, lines)
            self.assertIn("the offline page stays until the window is reopened", lines[3])
            self.assertTrue(lines[4].endswith("the offline page again"), lines[4])
            h.wait_for(lambda: harness.offline_palette(h.screenshot(h.main_window())), STEP_TIMEOUT,
                       "the offline page in the window")

            # Reopened: the page gets another go.
            h.close_window(h.main_window())
            h.wait_for(lambda: not h.main_window_viewable(), STEP_TIMEOUT, "the window hidden")
            h.activate_tray_icon()
            h.wait_for_app_page(STEP_TIMEOUT)
            self.assertGreater(len(h.requests("GET", "/")), loads + 3)

    def test_downloads_land_cleaned_in_the_download_folder_and_never_overwrite(self):
        long_name = "l" * 300 + ".txt"
        attachments = {
            # path: (Content-Disposition file name, bytes)
            "/files/report": ('filename="report.csv"', b"a,b\n1,2\n"),
            "/files/report-again": ('filename="report.csv"', b"second,report\n"),
            "/files/up": ('filename="../../x"', b"up and out"),
            "/files/hidden": ('filename=".bashrc"', b"echo pwned"),
            "/files/long": (f'filename="{long_name}"', b"long"),
            "/files/control": ("filename*=UTF-8''a%0Ab%1B%5B31mc%07.txt", b"control"),
        }
        queues = {
            f"GET {path}": [{"text": body.decode(), "content_type": "application/octet-stream",
                             "headers": [["Content-Disposition", "attachment; " + disposition]], "times": 10}]
            for path, (disposition, body) in attachments.items()
        }
        queues["GET /files/notes"] = [{"text": "notes from a link", "content_type": "text/plain", "times": 10}]
        queues["GET /files/huge"] = [{"text": "far less than it says", "content_type": "application/octet-stream",
                                      "declared_length": 1 << 60,
                                      "headers": [["Content-Disposition", 'attachment; filename="huge.bin"']],
                                      "times": 10}]
        # Each attachment in a frame of its own: a navigation of the window
        # would cancel the one before it while that is still on its way.
        steps = [f"const f = document.createElement('iframe'); f.src = '{path}?token=s3cret';"
                 " document.body.append(f);" for path in attachments]
        steps += [
            "const a = document.createElement('a'); a.href = '/files/notes'; a.download = 'notes.txt';"
            " document.body.append(a); a.click();",
            "const a = document.createElement('a');"
            " a.href = URL.createObjectURL(new Blob(['bytes of a blob'], {type: 'application/octet-stream'}));"
            " a.download = 'blob.bin'; document.body.append(a); a.click();",
            "const f = document.createElement('iframe'); f.src = '/files/huge'; document.body.append(f);",
        ]
        code = "".join(f"setTimeout(() => {{ {js} }}, {i * 700});" for i, js in enumerate(steps))
        with harness.Harness(BINARY) as h:
            with open(os.path.join(h.config_home, "user-dirs.dirs"), "w") as f:
                f.write('XDG_DESKTOP_DIR="$HOME/Desktop"\nXDG_DOWNLOAD_DIR="$HOME/Fetched files"\n')
            folder = os.path.join(h.home, "Fetched files")
            h.configure_webapp(session=h.session, page_html=script_page(code), queues=queues)
            h.start_program()

            def downloads_done():
                done = [l for l in h.log_lines() if "download: " in l]
                return len(done) >= len(steps) and done

            lines = h.wait_for(downloads_done, START_TIMEOUT, "every download told in the log")
            files = sorted(os.listdir(folder))
            # The web engine may clean a name before the program does; what
            # counts is that each one is plain, visible and in the folder.
            self.assertEqual(len(files), 8, files)
            for name in files:
                self.assertFalse(name.startswith("."), name)
                self.assertNotIn("/", name)
                self.assertFalse(any(ord(c) < 0x20 or ord(c) == 0x7f for c in name), repr(name))
                self.assertLessEqual(len(name.encode()), 200)
                self.assertFalse(name.endswith(".part"), name)

            def content(name):
                with open(os.path.join(folder, name), "rb") as f:
                    return f.read()

            # The two of one name both stay; which one the engine hands over
            # first decides which gets the number.
            self.assertEqual({content("report.csv"), content("report (1).csv")},
                             {b"a,b\n1,2\n", b"second,report\n"})
            self.assertEqual(content("notes.txt"), b"notes from a link")
            self.assertEqual(content("blob.bin"), b"bytes of a blob")
            self.assertNotIn("huge.bin", files)
            # Nothing landed anywhere else.
            for top, _, names in os.walk(h.root):
                if top == folder:
                    continue
                for name in names:
                    self.assertFalse(name in ("x", ".bashrc") or name.startswith("l" * 100),
                                     os.path.join(top, name))

            log = "\n".join(lines)
            self.assertNotIn("s3cret", "\n".join(h.log_lines()))
            self.assertIn("download: report (1).csv saved in " + folder, log)
            self.assertIn("download: huge.bin failed: there is not enough free space", log)
            # The notifications go out on a thread of their own, after the log line.
            told = {("Download complete", f"report.csv is in {folder}."),
                    ("Download failed", "huge.bin could not be saved: there is not enough free space.")}
            h.wait_for(lambda: told <= {(n["summary"], n["body"]) for n in h.notifications()}, STEP_TIMEOUT,
                       "the notifications of a saved and a failed download")
            self.assertIsNone(h.program.poll())

    def test_the_context_menu_offers_only_what_works_here(self):
        markup = (
            "<style>#l{position:fixed;left:60px;top:60px;font:40px sans-serif;color:#fff}"
            "#i{position:fixed;left:60px;top:200px;width:500px;font:30px sans-serif}</style>"
            "<a id=l href='/linked?x=1'>a link</a><input id=i>"
            "<script>document.getElementById('i').addEventListener('input',"
            " e => navigator.sendBeacon('/pasted?v=' + encodeURIComponent(e.target.value)));</script>"
        )
        with harness.Harness(BINARY) as h:
            h.configure_webapp(session=h.session, page_html=markup)
            h.start_program()
            h.wait_for_app_page(START_TIMEOUT)
            window = h.main_window()

            def menus():
                return [w for w in h.windows_of() if w.get("viewable") and w["id"] != window["id"]]

            def right_click(x, y):
                h._x(["xdotool", "mousemove", "--sync", str(window["x"] + x), str(window["y"] + y),
                      "click", "3"])

            # On the page itself nothing works here (back, reload, the
            # source, saving): no menu at all.
            right_click(1100, 700)
            time.sleep(2)
            self.assertEqual(menus(), [], "no menu on the bare page")

            # On a link, copying its address is all there is, so it is the
            # first entry; opening it elsewhere or saving it is not offered.
            right_click(100, 80)
            h.wait_for(menus, STEP_TIMEOUT, "the link's menu")
            h.key("Down")
            h.key("Return")
            h.wait_for(lambda: not menus(), STEP_TIMEOUT, "the menu closed")
            h._x(["xdotool", "mousemove", "--sync", str(window["x"] + 200), str(window["y"] + 220),
                  "click", "1"])
            h.key("ctrl+v")
            pasted = h.wait_for(lambda: h.requests("POST", "/pasted"), STEP_TIMEOUT, "the pasted address")
            self.assertEqual(urllib.parse.unquote(pasted[-1]["query"][2:]), h.origin + "/linked?x=1")
            self.assertFalse(h.requests("GET", "/linked"), "the link was not followed")


if __name__ == "__main__":
    unittest.main()
