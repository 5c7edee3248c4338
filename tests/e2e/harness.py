"""Runs the built program end to end: a private X display, session bus, tray
watcher, notification server and the test web application around it.

    with Harness() as h:
        program = h.start_program()
        h.wait_for(lambda: h.requests(method="GET", path="/"), 60, "the page request")
        shot = h.screenshot(h.main_window())

Every Harness has its own temporary folder with the program's HOME and XDG
folders, its own Xvfb display, its own D-Bus bus and its own port for the web
application, which the end-to-end build of the program is told in
TOLVEK_E2E_APP_URL (h.app_url); runs on one machine do not meet.

Needed on the machine (Debian): xvfb, x11-utils (xwininfo), xdotool,
imagemagick (import), dbus (dbus-daemon), python3-gi (for the two D-Bus
helpers, run with an interpreter that can import gi), and openbox for a run
that asks for a window manager.

TOLVEK_E2E_BINARY names the program; TOLVEK_E2E_KEEP=1 keeps the temporary
folders of every run (their path is printed) for a look after a failure.
"""

import json
import os
import secrets
import select
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
WEBAPP = os.path.join(HERE, "..", "webapp", "server.py")
WATCHER = os.path.join(HERE, "sni_watcher.py")
NOTIFICATIONS = os.path.join(HERE, "fake_notifications.py")

APP_ID = "com.tolvek.desktop"
# The display's size unless a run names another.
SCREEN = (1920, 1080)

# Desktop-session variables of whoever runs the tests, which must not leak
# into the program's private session.
_SESSION_VARIABLES = (
    "WAYLAND_DISPLAY",
    "WAYLAND_SOCKET",
    "XDG_CURRENT_DESKTOP",
    "XDG_SESSION_DESKTOP",
    "XDG_SESSION_TYPE",
    "XDG_SESSION_ID",
    "DESKTOP_SESSION",
    "SESSION_MANAGER",
    "XAUTHORITY",
    "QT_QPA_PLATFORM",
    "QT_QPA_PLATFORMTHEME",
    "QT_STYLE_OVERRIDE",
    "GNOME_DESKTOP_SESSION_ID",
    "KDE_FULL_SESSION",
    "DBUS_SYSTEM_BUS_ADDRESS",
)


def binary_from_env():
    """The program under test, or None when TOLVEK_E2E_BINARY names no executable."""
    path = os.environ.get("TOLVEK_E2E_BINARY", "")
    if path and os.path.isfile(path) and os.access(path, os.X_OK):
        return os.path.abspath(path)
    return None


def python_with_gi():
    """An interpreter that can import PyGObject (Debian's python3-gi lives in /usr/bin/python3)."""
    candidates = [sys.executable, "/usr/bin/python3", shutil.which("python3")]
    for candidate in dict.fromkeys(c for c in candidates if c):
        probe = subprocess.run(
            [candidate, "-c", "import gi; gi.require_version('Gio', '2.0')"],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        if probe.returncode == 0:
            return candidate
    return None


def missing_tools():
    """What the harness needs and the machine lacks, as a list of names."""
    missing = [t for t in ("Xvfb", "dbus-daemon", "xwininfo", "xdotool", "import") if not shutil.which(t)]
    if python_with_gi() is None:
        missing.append("python3-gi")
    return missing


def parse_colour(text):
    text = text.lstrip("#")
    return tuple(int(text[i : i + 2], 16) for i in (0, 2, 4))


def _near(pixel, colour, tolerance):
    return (
        abs(pixel[0] - colour[0]) <= tolerance
        and abs(pixel[1] - colour[1]) <= tolerance
        and abs(pixel[2] - colour[2]) <= tolerance
    )


class Image:
    """An RGB picture (8 bits a channel) with the few measures the tests need."""

    def __init__(self, width, height, data):
        self.width = width
        self.height = height
        self.data = data

    @classmethod
    def from_ppm(cls, blob):
        fields = []
        pos = 0
        while len(fields) < 4:
            while blob[pos : pos + 1].isspace():
                pos += 1
            if blob[pos : pos + 1] == b"#":
                pos = blob.index(b"\n", pos)
                continue
            end = pos
            while not blob[end : end + 1].isspace():
                end += 1
            fields.append(blob[pos:end])
            pos = end
        pos += 1
        magic, width, height, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
        if magic != b"P6" or maxval != 255:
            raise ValueError(f"not an 8-bit P6 picture: {magic!r} {maxval}")
        return cls(width, height, blob[pos : pos + width * height * 3])

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.data[i : i + 3])

    def crop(self, x, y, width, height):
        x0, y0 = max(0, x), max(0, y)
        x1, y1 = min(self.width, x + width), min(self.height, y + height)
        rows = [self.data[(row * self.width + x0) * 3 : (row * self.width + x1) * 3] for row in range(y0, y1)]
        return Image(max(0, x1 - x0), max(0, y1 - y0), b"".join(rows))

    def samples(self, step=3):
        for y in range(0, self.height, step):
            base = y * self.width * 3
            for x in range(0, self.width, step):
                i = base + x * 3
                yield x, y, (self.data[i], self.data[i + 1], self.data[i + 2])

    def fraction_near(self, colour, tolerance=12, step=3):
        """The share of (sampled) pixels within tolerance of the colour, per channel."""
        if isinstance(colour, str):
            colour = parse_colour(colour)
        total = hits = 0
        for _, _, p in self.samples(step):
            total += 1
            hits += _near(p, colour, tolerance)
        return hits / total if total else 0.0

    def count_near(self, colour, tolerance=12, step=1):
        if isinstance(colour, str):
            colour = parse_colour(colour)
        return sum(_near(p, colour, tolerance) for _, _, p in self.samples(step))

    def distinct_colours(self, step=3, limit=1000):
        seen = set()
        for _, _, p in self.samples(step):
            seen.add(p)
            if len(seen) >= limit:
                break
        return len(seen)

    def is_blank(self):
        """True for a picture of one colour (nothing drawn, or an empty window)."""
        return self.width == 0 or self.height == 0 or self.distinct_colours(step=2, limit=2) < 2

    def bbox_not_near(self, colour, tolerance=40, step=1):
        """The box (x0, y0, x1, y1) of the pixels that differ from the colour, or None."""
        if isinstance(colour, str):
            colour = parse_colour(colour)
        x0 = y0 = None
        x1 = y1 = -1
        for x, y, p in self.samples(step):
            if not _near(p, colour, tolerance):
                x0 = x if x0 is None else min(x0, x)
                y0 = y if y0 is None else min(y0, y)
                x1, y1 = max(x1, x), max(y1, y)
        return None if x0 is None else (x0, y0, x1 + 1, y1 + 1)

    def save_png(self, path):
        def chunk(kind, payload):
            body = kind + payload
            return struct.pack(">I", len(payload)) + body + struct.pack(">I", zlib.crc32(body))

        stride = self.width * 3
        raw = b"".join(b"\0" + self.data[y * stride : (y + 1) * stride] for y in range(self.height))
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
            f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)))
            f.write(chunk(b"IDAT", zlib.compress(raw, 6)))
            f.write(chunk(b"IEND", b""))


# The offline page in its two colour schemes: background, and its text colour
# as drawn (the paragraph's opacity of 0.75 blends it into the background).
OFFLINE_PALETTES = {
    "light": ("#FFFFFF", (95, 94, 102)),
    "dark": ("#16151C", (183, 181, 190)),
}


def offline_palette(image):
    """The palette name when the picture is the offline page, else None."""
    for name, (background, text) in OFFLINE_PALETTES.items():
        if image.fraction_near(background, 4) < 0.9:
            continue
        box = image.bbox_not_near(background, 40)
        if box is None or image.count_near(text, 20, step=1) < 20:
            continue
        x0, y0, x1, y1 = box
        # One line of text in the middle of the window, not a browser error page.
        centred = (
            abs((x0 + x1) / 2 - image.width / 2) < 40 and abs((y0 + y1) / 2 - image.height / 2) < 40
        )
        if centred and y1 - y0 < 40 and 100 < x1 - x0 < 700:
            return name
    return None


# The test web app's page (tests/webapp/server.py): its background, and the
# colour of its heading, drawn in the middle of the window.
APP_PAGE_COLOUR = "#3C8D5A"
APP_PAGE_TEXT = "#FFFFFF"


def app_page_drawn(image, colour=APP_PAGE_COLOUR):
    """True when the picture is the test app's page with its heading drawn: mostly the
    page's colour, with the heading's text across the middle. A window that has only
    its background painted (the heading still to come) does not count."""
    if image.fraction_near(colour) <= 0.6:
        return False
    middle = image.crop(image.width // 5, image.height // 4, image.width * 3 // 5, image.height // 2)
    # The heading's strokes, sampled every second pixel: a few thousand when drawn.
    if middle.count_near(APP_PAGE_TEXT, 40, step=2) < 150:
        return False
    return not image.is_blank() and image.distinct_colours() > 2


# Small Xlib clients, each run in an interpreter of its own: Xlib's default
# error handler ends its process, which must not be the test's.
_XLIB_PRELUDE = r"""
import ctypes, ctypes.util, sys, time
xlib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
xlib.XDefaultRootWindow.restype = ctypes.c_ulong
xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
xlib.XInternAtom.restype = ctypes.c_ulong
xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
xlib.XStringToKeysym.restype = ctypes.c_ulong
xlib.XStringToKeysym.argtypes = [ctypes.c_char_p]
xlib.XKeysymToKeycode.restype = ctypes.c_ubyte
xlib.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
xlib.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong,
                          ctypes.c_int, ctypes.c_int, ctypes.c_int]
xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                            ctypes.c_void_p]
xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]


class XErrorEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("display", ctypes.c_void_p),
                ("resourceid", ctypes.c_ulong), ("serial", ctypes.c_ulong),
                ("error_code", ctypes.c_ubyte), ("request_code", ctypes.c_ubyte),
                ("minor_code", ctypes.c_ubyte)]


ERRORS = []
ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(XErrorEvent))(
    lambda _, error: ERRORS.append(error.contents.error_code) or 0)
xlib.XSetErrorHandler.argtypes = [type(ERROR_HANDLER)]
xlib.XSetErrorHandler(ERROR_HANDLER)
display = xlib.XOpenDisplay(None)
if not display:
    sys.exit("the display cannot be opened")
"""

_X_CLOSE_WINDOW = r"""
class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


window = int(sys.argv[1])
event = XEvent()
event.xclient.type = 33  # ClientMessage
event.xclient.window = window
event.xclient.message_type = xlib.XInternAtom(display, b"WM_PROTOCOLS", 0)
event.xclient.format = 32
event.xclient.data[0] = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
event.xclient.data[1] = 0  # CurrentTime
xlib.XSendEvent(display, window, 0, 0, ctypes.byref(event))
xlib.XSync(display, 0)
if ERRORS:
    sys.exit(f"X errors {ERRORS}")
"""

_X_WINDOW_PROPERTY = r"""
import json
ulong = ctypes.c_ulong
xlib.XGetWindowProperty.argtypes = [
    ctypes.c_void_p, ulong, ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int, ulong,
    ctypes.POINTER(ulong), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ulong), ctypes.POINTER(ulong),
    ctypes.POINTER(ctypes.c_void_p)]
xlib.XFree.argtypes = [ctypes.c_void_p]
window = xlib.XDefaultRootWindow(display) if sys.argv[1] == "root" else int(sys.argv[1])
name = sys.argv[2].encode()
atom = xlib.XInternAtom(display, name, 1)
kind, fmt, count, after, data = ulong(), ctypes.c_int(), ulong(), ulong(), ctypes.c_void_p()
found = atom and xlib.XGetWindowProperty(display, window, atom, 0, 1 << 24, 0, 0, ctypes.byref(kind),
                                         ctypes.byref(fmt), ctypes.byref(count), ctypes.byref(after),
                                         ctypes.byref(data)) == 0 and kind.value != 0
if ERRORS:
    sys.exit(f"X errors {ERRORS}")
if not found:
    print("null")
elif fmt.value == 32:  # 32-bit items come as C longs
    items = ctypes.cast(data, ctypes.POINTER(ulong))
    print(json.dumps([items[i] & 0xFFFFFFFF for i in range(count.value)]))
else:
    print(json.dumps(list(ctypes.string_at(data, count.value * fmt.value // 8))))
if data:
    xlib.XFree(data)
"""

_X_HOLD_GRAB = r"""
modifiers = int(sys.argv[1])
keycode = xlib.XKeysymToKeycode(display, xlib.XStringToKeysym(sys.argv[2].encode()))
if not keycode:
    sys.exit(f"no key gives {sys.argv[2]!r}")
root = xlib.XDefaultRootWindow(display)
for lock in (0, 2, 16, 18):  # nothing, CapsLock, NumLock (Mod2), both
    xlib.XGrabKey(display, keycode, modifiers | lock, root, 1, 1, 1)
xlib.XSync(display, 0)
if ERRORS:
    sys.exit(f"the grab was refused: X errors {ERRORS}")
print("ready", flush=True)
xlib.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
event = (ctypes.c_long * 24)()  # an XEvent; its type comes first
while True:
    xlib.XNextEvent(display, event)
    if ctypes.cast(event, ctypes.POINTER(ctypes.c_int))[0] == 2:  # KeyPress
        with open(sys.argv[3], "a") as record:
            record.write("pressed\n")
"""

# Notes every window mapped on the display ("map <id>"), and "mark" where the
# harness changed the root's TOLVEK_E2E_MARK property: the server orders both.
_X_WATCH_MAPS = r"""
xlib.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
xlib.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
root = xlib.XDefaultRootWindow(display)
mark = xlib.XInternAtom(display, b"TOLVEK_E2E_MARK", 0)
xlib.XSelectInput(display, root, (1 << 19) | (1 << 22))  # SubstructureNotify, PropertyChange
xlib.XSync(display, 0)
if ERRORS:
    sys.exit(f"X errors {ERRORS}")
print("ready", flush=True)
event = (ctypes.c_long * 24)()  # an XEvent as longs: type, serial, send_event, display, ...
while True:
    xlib.XNextEvent(display, event)
    kind = event[0] & 0xFFFFFFFF
    line = None
    if kind == 19:  # MapNotify: event, window
        line = f"map {event[5]}"
    elif kind == 28 and event[5] == mark:  # PropertyNotify: window, atom
        line = "mark"
    if line:
        with open(sys.argv[1], "a") as record:
            record.write(line + "\n")
"""

_X_MARK = r"""
xlib.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                                 ctypes.c_int, ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
root = xlib.XDefaultRootWindow(display)
string = xlib.XInternAtom(display, b"STRING", 0)
xlib.XChangeProperty(display, root, xlib.XInternAtom(display, b"TOLVEK_E2E_MARK", 0), string, 8, 0,
                     b"mark", 4)
xlib.XSync(display, 0)
if ERRORS:
    sys.exit(f"X errors {ERRORS}")
"""

# Xvfb's default modifier map: Alt on Mod1, NumLock on Mod2, Super on Mod4.
_X_MODIFIER_MASKS = {"shift": 1, "ctrl": 4, "control": 4, "alt": 8, "super": 64}


def _read_line(proc, timeout, what):
    """The first line the process writes on its standard output, within the time."""
    deadline = time.monotonic() + timeout
    line = b""
    fd = proc.stdout.fileno()
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0:
            raise RuntimeError(f"{what} gave no answer within {timeout} s")
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 1)
            if not chunk:
                raise RuntimeError(f"{what} ended before it was ready (exit {proc.poll()})")
            line += chunk
    return line.decode().strip()


def _stop(proc, grace=5.0):
    """Ends a process the harness started, with its process group."""
    if proc is None:
        return
    if proc.stdout is not None:
        proc.stdout.close()
    if proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


def _tail(path, lines=40):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return "(none)\n"


def _read_jsonl(path):
    entries = []
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if line:
                    try:
                        entries.append(json.loads(line))
                    except ValueError:
                        pass  # a line being written right now
    except FileNotFoundError:
        pass
    return entries


def _hold_port():
    """A loopback port of the run's own, held until its end: bound, never listening, so that a
    connection to it is refused while the web app is down, and neither a port-0 bind nor an
    outgoing connection elsewhere on the machine is given it. The web app binds it too: both
    sockets allow address reuse, and Linux lets a second socket bind a port that none listens on."""
    held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    held.bind(("127.0.0.1", 0))
    return held


class Harness:
    """One run's world: display, bus, tray watcher, notification server, web app, program.
    tray=False leaves the tray watcher out (a desktop without a tray); start_watcher() adds one.
    screen=(width, height) sizes the display; window_manager=True runs Openbox on it, which
    frames the windows as a desktop does (without it they have no frame)."""

    def __init__(self, binary=None, webapp=True, webapp_config=None, notifications_refuse="", tray=True,
                 screen=SCREEN, window_manager=False):
        self.binary = binary or binary_from_env()
        self.with_webapp = webapp
        self.with_tray = tray
        self.screen = tuple(screen)
        self.with_window_manager = window_manager
        self.initial_webapp_config = webapp_config or {}
        self.notifications_refuse = notifications_refuse
        self.processes = []
        self.adopted = []
        self.program = None
        self.program_runs = 0
        self.webapp = None
        self.watcher = None
        self.notifier = None
        self.xvfb = None
        self.bus = None
        self.port_hold = None
        self.session = secrets.token_urlsafe(18)

    # ---- lifetime ---------------------------------------------------------

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop(failed=exc[0] is not None)
        return False

    def start(self):
        missing = missing_tools()
        if self.with_window_manager and not shutil.which("openbox"):
            missing.append("openbox")
        if missing:
            raise RuntimeError("the end-to-end harness needs: " + ", ".join(missing))
        self.gi_python = python_with_gi()
        self.root = tempfile.mkdtemp(prefix="tolvek-e2e-")
        self.home = self._dir("home")
        self.data_home = self._dir("home/.local/share")
        self.state_home = self._dir("home/.local/state")
        self.config_home = self._dir("home/.config")
        self.cache_home = self._dir("home/.cache")
        self.runtime_dir = self._dir("runtime")
        os.chmod(self.runtime_dir, 0o700)
        self.work = self._dir("harness")
        self.port_hold = _hold_port()
        self.webapp_port = self.port_hold.getsockname()[1]
        # The web app's address without and with its last slash.
        self.origin = f"http://127.0.0.1:{self.webapp_port}"
        self.app_url = self.origin + "/"
        self.webapp_config_path = os.path.join(self.work, "webapp-config.json")
        self.webapp_record_path = os.path.join(self.work, "webapp-requests.jsonl")
        self.webapp_state_path = os.path.join(self.work, "webapp-state.json")
        self.tray_record_path = os.path.join(self.work, "tray.jsonl")
        self.notifications_path = os.path.join(self.work, "notifications.jsonl")
        self.key_grab_record_path = os.path.join(self.work, "key-grab-presses.txt")
        self.configure_webapp(**self.initial_webapp_config)

        self._start_xvfb()
        if self.with_window_manager:
            self._start_window_manager()
        self._start_bus()
        if self.with_tray:
            self.start_watcher()
        self.start_notifications(self.notifications_refuse)
        if self.with_webapp:
            self.start_webapp()

    def stop(self, failed=False):
        _stop(self.program)
        self._stop_adopted()
        for proc in reversed(self.processes):
            _stop(proc)
        self.processes = []
        if self.port_hold is not None:
            self.port_hold.close()
            self.port_hold = None
        root = getattr(self, "root", None)
        if root is None:
            return
        if failed or os.environ.get("TOLVEK_E2E_KEEP") == "1":
            print(f"\ne2e: the run's files are kept in {root}", file=sys.stderr)
            if failed:
                print(self.diagnostics(), file=sys.stderr)
        else:
            shutil.rmtree(root, ignore_errors=True)

    def _dir(self, relative):
        path = os.path.join(self.root, relative)
        os.makedirs(path, exist_ok=True)
        return path

    def _spawn(self, name, argv, env=None, stdout=None, pass_fds=()):
        err = open(os.path.join(self.work, f"{name}.stderr"), "ab")
        proc = subprocess.Popen(
            argv,
            stdin=subprocess.DEVNULL,
            stdout=stdout if stdout is not None else err,
            stderr=err,
            env=env or self.base_env(),
            pass_fds=pass_fds,
            start_new_session=True,
        )
        err.close()
        self.processes.append(proc)
        return proc

    def _start_xvfb(self):
        read_fd, write_fd = os.pipe()
        width, height = self.screen
        self.xvfb = self._spawn(
            "xvfb",
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp", "-noreset"],
            env=dict(os.environ),
            pass_fds=(write_fd,),
        )
        os.close(write_fd)
        data = b""
        deadline = time.monotonic() + 20
        while not data.endswith(b"\n"):
            ready, _, _ = select.select([read_fd], [], [], max(0, deadline - time.monotonic()))
            if not ready:
                os.close(read_fd)
                raise RuntimeError("Xvfb did not report its display:\n" + _tail(os.path.join(self.work, "xvfb.stderr")))
            chunk = os.read(read_fd, 64)
            if not chunk:
                os.close(read_fd)
                raise RuntimeError("Xvfb ended at start:\n" + _tail(os.path.join(self.work, "xvfb.stderr")))
            data += chunk
        os.close(read_fd)
        self.display = ":" + data.decode().strip()

    def _start_window_manager(self):
        # Its own session's settings are the system's defaults: the run's config folder has none.
        self._spawn("window-manager", ["openbox", "--sm-disable"], env=self.base_env())
        self.wait_for(lambda: self.window_property("root", "_NET_SUPPORTING_WM_CHECK"), 20,
                      "the window manager on the display")

    def _start_bus(self):
        socket_path = os.path.join(self.work, "bus")
        config = os.path.join(self.work, "bus.conf")
        # No service folders: nothing gets activated behind the tests' back.
        with open(config, "w") as f:
            f.write(
                "<busconfig><type>session</type>"
                f"<listen>unix:path={socket_path}</listen><auth>EXTERNAL</auth>"
                '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n'
            )
        self.bus = self._spawn(
            "dbus",
            ["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
            env=dict(os.environ),
            stdout=subprocess.PIPE,
        )
        self.bus_address = _read_line(self.bus, 20, "dbus-daemon")

    def base_env(self):
        """The environment of the session: the program's and the helpers'."""
        env = {k: v for k, v in os.environ.items() if k not in _SESSION_VARIABLES}
        env.update(
            HOME=self.home,
            XDG_DATA_HOME=self.data_home,
            XDG_STATE_HOME=self.state_home,
            XDG_CONFIG_HOME=self.config_home,
            XDG_CACHE_HOME=self.cache_home,
            XDG_RUNTIME_DIR=self.runtime_dir,
            DISPLAY=getattr(self, "display", ""),
            DBUS_SESSION_BUS_ADDRESS=getattr(self, "bus_address", ""),
            QT_QPA_PLATFORM="xcb",
            LIBGL_ALWAYS_SOFTWARE="1",
            # The test machine runs as root in a container, where Chromium's
            # sandbox cannot start; only the harness turns it off.
            QTWEBENGINE_DISABLE_SANDBOX="1",
            QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu --disable-gpu-compositing --disable-dev-shm-usage",
            NO_AT_BRIDGE="1",
        )
        return env

    # ---- D-Bus helpers ------------------------------------------------------

    def start_watcher(self):
        self.watcher = self._spawn(
            "sni-watcher",
            [self.gi_python, WATCHER, "--bus", self.bus_address, "serve", "--record", self.tray_record_path],
            stdout=subprocess.PIPE,
        )
        if _read_line(self.watcher, 20, "the tray watcher") != "ready":
            raise RuntimeError("the tray watcher did not start")

    def start_notifications(self, refuse=""):
        """(Re)starts the notification server; refuse: answer every Notify with this error text."""
        if self.notifier is not None:
            _stop(self.notifier)
            self.processes.remove(self.notifier)
        argv = [self.gi_python, NOTIFICATIONS, "--bus", self.bus_address, "--record", self.notifications_path]
        if refuse:
            argv += ["--refuse", refuse]
        self.notifier = self._spawn("notifications", argv, stdout=subprocess.PIPE)
        if _read_line(self.notifier, 20, "the notification server") != "ready":
            raise RuntimeError("the notification server did not start")

    def stop_notifications(self):
        if self.notifier is not None:
            _stop(self.notifier)
            self.processes.remove(self.notifier)
            self.notifier = None

    def notifications(self):
        """Every Notify call so far, oldest first (see fake_notifications.py for the fields)."""
        return [n for n in _read_jsonl(self.notifications_path) if "summary" in n]

    def notification_bytes(self, recorded):
        """The bytes of a byte array that a notification carried, given as its record
        ({"bytes", "sha256"})."""
        with open(os.path.join(self.notifications_path + ".bytes", recorded["sha256"]), "rb") as f:
            return f.read()

    def _sni(self, *args):
        result = subprocess.run(
            [self.gi_python, WATCHER, "--bus", self.bus_address, *args],
            capture_output=True,
            text=True,
            timeout=30,
        )
        try:
            value = json.loads(result.stdout)
        except ValueError:
            raise RuntimeError(f"sni_watcher {args[0]} failed: {result.stderr.strip()}") from None
        if result.returncode != 0:
            raise RuntimeError(f"sni_watcher {args[0]}: {value.get('error')}")
        return value

    def tray_items(self):
        """The items registered and not gone, as (bus name, object path), oldest first."""
        items = []
        for event in _read_jsonl(self.tray_record_path):
            key = (event.get("bus_name"), event.get("object_path"))
            if event.get("event") == "registered" and key not in items:
                items.append(key)
            elif event.get("event") == "unregistered" and key in items:
                items.remove(key)
        return items

    def tray_events(self):
        """The tray watcher's record (registrations, items gone), oldest first; see sni_watcher.py."""
        return _read_jsonl(self.tray_record_path)

    def tray_item(self, timeout=30):
        """The one tray item, waiting for it to be registered."""
        self.wait_for(self.tray_items, timeout, "a tray item registered with the watcher")
        items = self.tray_items()
        if len(items) != 1:
            raise AssertionError(f"expected one tray item, found {items}")
        return items[0]

    def tray_item_properties(self, item=None):
        bus_name, path = item or self.tray_item()
        return self._sni("item", "--bus-name", bus_name, "--object-path", path)

    def tray_menu(self, item=None):
        """The item's menu layout (see sni_watcher.py for the form)."""
        bus_name, path = item or self.tray_item()
        return self._sni("menu", "--bus-name", bus_name, "--object-path", path)

    def tray_menu_entries(self, item=None):
        """The top-level entries of the tray menu that are visible, as flat dicts:
        {"id", "type" ("standard" or "separator"), "label", "enabled",
         "toggle_type" ("" or "checkmark"...), "toggle_state" (-1, 0 or 1)}."""
        entries = []
        for child in self.tray_menu(item)["layout"]["children"]:
            props = child["props"]
            if not props.get("visible", True):
                continue
            entries.append(
                {
                    "id": child["id"],
                    "type": props.get("type", "standard"),
                    "label": props.get("label", ""),
                    "enabled": props.get("enabled", True),
                    "toggle_type": props.get("toggle-type", ""),
                    "toggle_state": props.get("toggle-state", -1),
                }
            )
        return entries

    def click_tray_menu(self, label, item=None):
        """Chooses the visible top-level entry with this label, as a tray host does."""
        matches = [e for e in self.tray_menu_entries(item) if e["label"] == label]
        if len(matches) != 1:
            raise AssertionError(f"expected one menu entry {label!r}, found {self.tray_menu_entries(item)}")
        bus_name, path = item or self.tray_item()
        self._sni("click", "--bus-name", bus_name, "--object-path", path, "--id", str(matches[0]["id"]))

    def activate_tray_icon(self, item=None):
        """A left click on the tray icon, as a tray host reports it."""
        bus_name, path = item or self.tray_item()
        self._sni("activate", "--bus-name", bus_name, "--object-path", path)

    # ---- the web application ------------------------------------------------

    def configure_webapp(self, **config):
        """Replaces the web app's config (see server.py); takes effect at its next request."""
        config.setdefault("session", self.session)
        tmp = self.webapp_config_path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(config, f)
        os.replace(tmp, self.webapp_config_path)
        self.webapp_config = config

    def update_webapp(self, **changes):
        config = dict(self.webapp_config)
        config.update(changes)
        self.configure_webapp(**config)

    def start_webapp(self):
        if self.webapp is not None and self.webapp.poll() is None:
            return
        self.webapp = self._spawn(
            "webapp",
            [sys.executable, WEBAPP, "--port", str(self.webapp_port), "--config", self.webapp_config_path,
             "--record", self.webapp_record_path, "--state", self.webapp_state_path,
             f"--session={self.session}"],
            stdout=subprocess.PIPE,
        )
        try:
            line = _read_line(self.webapp, 20, "the web app")
        except RuntimeError as error:
            raise RuntimeError(
                f"{error}\n" + _tail(os.path.join(self.work, "webapp.stderr"))
            ) from None
        if line != f"ready {self.webapp_port}":
            raise RuntimeError(f"the web app said {line!r}")

    def stop_webapp(self):
        if self.webapp is not None:
            _stop(self.webapp)
            self.processes.remove(self.webapp)
            self.webapp = None

    def requests(self, method=None, path=None):
        """The requests the web app received so far, oldest first (see server.py for the fields)."""
        return [
            r
            for r in _read_jsonl(self.webapp_record_path)
            if (method is None or r["method"] == method) and (path is None or r["path"] == path)
        ]

    @staticmethod
    def header(request, name):
        """The first value of a request header (case-insensitive name), or None."""
        for key, value in request["headers"]:
            if key.lower() == name.lower():
                return value
        return None

    # ---- the program ----------------------------------------------------------

    @property
    def app_data_dir(self):
        return os.path.join(self.data_home, APP_ID)

    @property
    def log_path(self):
        return os.path.join(self.state_home, APP_ID, "logs", "wrapper.log")

    @property
    def autostart_path(self):
        return os.path.join(self.config_home, "autostart", f"{APP_ID}.desktop")

    def program_env(self, unset=(), **extra):
        env = self.base_env()
        env["TOLVEK_E2E_APP_URL"] = self.app_url
        for name in unset:
            env.pop(name, None)
        env.update(extra)
        return env

    def start_program(self, *args, unset=(), **extra_env):
        """Starts the program (the first copy) and returns its Popen."""
        if not self.binary:
            raise RuntimeError("TOLVEK_E2E_BINARY does not name the program")
        self.program_runs += 1
        name = f"program-{self.program_runs}"
        self.program_stdout_path = os.path.join(self.work, f"{name}.stdout")
        self.program_stderr_path = os.path.join(self.work, f"{name}.stderr")
        with open(self.program_stdout_path, "wb") as out, open(self.program_stderr_path, "wb") as err:
            self.program = subprocess.Popen(
                [self.binary, *args],
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=err,
                env=self.program_env(unset, **extra_env),
                cwd=self.home,
                start_new_session=True,
            )
        return self.program

    def adopt(self, pid):
        """A copy of the program that another process started (an installer): the run stops it
        at its end, by its id, while it still runs a program of the run's folder."""
        self.adopted.append(int(pid))

    def _runs_here(self, pid):
        try:
            return os.readlink(f"/proc/{pid}/exe").startswith(self.root + os.sep)
        except OSError:
            return False

    def _stop_adopted(self):
        for pid in self.adopted:
            if not self._runs_here(pid):
                continue
            os.kill(pid, signal.SIGTERM)
            deadline = time.monotonic() + 5
            while self._runs_here(pid) and time.monotonic() < deadline:
                time.sleep(0.05)
            if self._runs_here(pid):
                os.kill(pid, signal.SIGKILL)
        self.adopted = []

    def run_installer(self, installer, *args, timeout=300):
        """Runs an installer in the session to its end: CompletedProcess with returncode, stdout, stderr."""
        return subprocess.run([installer, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              env=self.program_env(), cwd=self.home, timeout=timeout, start_new_session=True)

    @property
    def installer_log_path(self):
        return os.path.join(self.state_home, APP_ID, "logs", "installer.log")

    def installer_log(self):
        try:
            with open(self.installer_log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def program_stderr(self):
        with open(self.program_stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_program_exit(self, timeout=30):
        """The program's exit code, waiting for it to end."""
        try:
            return self.program.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the program did not end within {timeout} s" + self.diagnostics()) from None

    def stop_program(self):
        _stop(self.program)

    def run_program(self, *args, timeout=60, unset=(), **extra_env):
        """Runs another copy of the program to its end: CompletedProcess with returncode, stdout, stderr."""
        proc = subprocess.Popen(
            [self.binary, *args],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=self.program_env(unset, **extra_env),
            cwd=self.home,
            start_new_session=True,
        )
        try:
            stdout, stderr = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            stdout, stderr = proc.communicate()
            raise AssertionError(
                f"the copy started with {list(args)} did not end within {timeout} s;\n"
                f"its stderr:\n{stderr.decode(errors='replace')}" + self.diagnostics()
            ) from None
        return subprocess.CompletedProcess(
            proc.args, proc.returncode, stdout.decode(errors="replace"), stderr.decode(errors="replace")
        )

    def log_lines(self):
        """The program's log file as a list of lines (empty while there is none)."""
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    # ---- the desktop's web browser -------------------------------------------------

    def install_browser(self):
        """Makes a stand-in web browser the session's default for http and https, as a
        desktop's settings do (mimeapps.list and a desktop entry), so that xdg-open starts it.
        It notes each address it is given (browser_opened) and stays open, like a browser
        holding the page, until release_browser."""
        self.browser_record_path = os.path.join(self.work, "browser-opened.txt")
        self.browser_release_path = os.path.join(self.work, "browser-release")
        script = os.path.join(self.work, "browser")
        with open(script, "w") as f:
            f.write(
                "#!/bin/sh\n"
                f"printf '%s\\n' \"$1\" >> {shlex.quote(self.browser_record_path)}\n"
                f"while [ ! -e {shlex.quote(self.browser_release_path)} ]; do sleep 0.1; done\n"
            )
        os.chmod(script, 0o700)
        entry = "tolvek-test-browser.desktop"
        with open(os.path.join(self._dir("home/.local/share/applications"), entry), "w") as f:
            f.write(
                "[Desktop Entry]\nType=Application\nName=Test browser\n"
                f"Exec={script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n"
            )
        with open(os.path.join(self.config_home, "mimeapps.list"), "w") as f:
            f.write(f"[Default Applications]\nx-scheme-handler/http={entry}\nx-scheme-handler/https={entry}\n")

    def browser_opened(self):
        """The addresses the stand-in browser was given, oldest first."""
        try:
            with open(self.browser_record_path, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def release_browser(self):
        open(self.browser_release_path, "w").close()

    # ---- X: windows, pictures, keys -----------------------------------------------

    def _x(self, argv, check=True):
        result = subprocess.run(argv, capture_output=True, env=self.base_env(), timeout=30)
        if check and result.returncode != 0:
            raise RuntimeError(f"{argv[0]} failed: {result.stderr.decode(errors='replace').strip()}")
        return result

    def window_info(self, window):
        """{"id", "name", "x", "y", "width", "height", "viewable"} of an X window, or None when it is gone."""
        result = self._x(["xwininfo", "-id", str(window)], check=False)
        if result.returncode != 0:
            return None
        info = {"id": window, "name": None}
        for line in result.stdout.decode(errors="replace").splitlines():
            line = line.strip()
            if line.startswith("xwininfo: Window id:"):
                quoted = line.split('"', 1)
                info["name"] = quoted[1].rsplit('"', 1)[0] if len(quoted) > 1 else None
            elif line.startswith("Absolute upper-left X:"):
                info["x"] = int(line.split(":")[1])
            elif line.startswith("Absolute upper-left Y:"):
                info["y"] = int(line.split(":")[1])
            elif line.startswith("Width:"):
                info["width"] = int(line.split(":")[1])
            elif line.startswith("Height:"):
                info["height"] = int(line.split(":")[1])
            elif line.startswith("Map State:"):
                info["viewable"] = line.split(":")[1].strip() == "IsViewable"
        return info

    def windows_of(self, pid=None):
        """The X windows that carry the process's id (_NET_WM_PID), with their info."""
        pid = pid or self.program.pid
        result = self._x(["xdotool", "search", "--pid", str(pid)], check=False)
        ids = [int(w) for w in result.stdout.split()]
        infos = [self.window_info(w) for w in ids]
        return [i for i in infos if i and i.get("width", 0) > 1 and i.get("height", 0) > 1]

    def main_window(self, pid=None):
        """The program's main window: its largest window titled "Tolvek" (or its largest at all), or None."""
        windows = self.windows_of(pid)
        if not windows:
            return None
        named = [w for w in windows if w["name"] == "Tolvek"] or windows
        return max(named, key=lambda w: w["width"] * w["height"])

    def main_window_viewable(self, pid=None):
        window = self.main_window(pid)
        return bool(window and window["viewable"])

    def window_property(self, window, name):
        """An X property of the window (its info, its id, or "root") as a list of its items
        (numbers; bytes for 8-bit ones), or None when the window does not have it."""
        window_id = window["id"] if isinstance(window, dict) else window if window == "root" else int(window)
        result = subprocess.run(
            [sys.executable, "-c", _XLIB_PRELUDE + _X_WINDOW_PROPERTY, str(window_id), name],
            capture_output=True, text=True, env=self.base_env(), timeout=30,
        )
        if result.returncode != 0:
            raise RuntimeError(f"reading {name} of window {window_id} failed: {result.stderr.strip()}")
        return json.loads(result.stdout)

    def frame_extents(self, window):
        """What the window manager's frame adds to the window, as (left, right, top, bottom) in
        pixels, or None while the window has no frame (_NET_FRAME_EXTENTS)."""
        data = self.window_property(window, "_NET_FRAME_EXTENTS")
        return tuple(data) if data and len(data) == 4 else None

    def minimum_size(self, window):
        """The smallest size the window lets itself be made (WM_NORMAL_HINTS), or None."""
        data = self.window_property(window, "WM_NORMAL_HINTS")
        if not data or len(data) < 7 or not data[0] & 16:  # PMinSize
            return None
        return (data[5], data[6])

    def window_icons(self, window):
        """The window's _NET_WM_ICON as {(width, height): [ARGB pixel, ...]}, empty when it has none."""
        data = self.window_property(window, "_NET_WM_ICON") or []
        icons = {}
        while len(data) >= 2:
            width, height = data[0], data[1]
            icons[(width, height)] = data[2 : 2 + width * height]
            data = data[2 + width * height :]
        return icons

    def window_class(self, window):
        """The window's WM_CLASS as (instance, class), or None."""
        data = self.window_property(window, "WM_CLASS")
        if data is None:
            return None
        parts = bytes(data).split(b"\0")
        return (parts[0].decode(), parts[1].decode() if len(parts) > 1 else "")

    def screenshot(self, window=None):
        """The screen, or the part of it a window covers (given as its info or id), as an Image."""
        result = self._x(["import", "-silent", "-window", "root", "-depth", "8", "ppm:-"])
        image = Image.from_ppm(result.stdout)
        if window is None:
            return image
        info = window if isinstance(window, dict) else self.window_info(window)
        if info is None:
            raise AssertionError("the window is gone")
        return image.crop(info["x"], info["y"], info["width"], info["height"])

    def save_screenshot(self, image, name):
        """Keeps a picture in the run's folder (kept after a failure) as <name>.png."""
        path = os.path.join(self.work, name + ".png")
        image.save_png(path)
        return path

    def key(self, combination):
        """Presses and releases a key combination on the display (xdotool's form: ctrl+alt+k)."""
        self._x(["xdotool", "key", "--clearmodifiers", combination])

    def watch_maps(self):
        """Starts noting every window mapped on the display (map_record), from now on."""
        self.map_record_path = os.path.join(self.work, "maps.txt")
        watcher = self._spawn("map-watch", [sys.executable, "-c", _XLIB_PRELUDE + _X_WATCH_MAPS,
                                            self.map_record_path], stdout=subprocess.PIPE)
        if _read_line(watcher, 20, "the map watcher") != "ready":
            raise RuntimeError("the map watcher did not start")

    def map_record(self):
        """What watch_maps noted, oldest first: ("map", window id) and ("mark",) entries."""
        try:
            with open(self.map_record_path, encoding="utf-8") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        return [("map", int(l.split()[1])) if l.startswith("map ") else (l,) for l in lines]

    def mark_maps(self):
        """Puts a mark in the map record and waits for it: every map before it is noted by then.
        Gives the number of entries before the mark."""
        before = len(self.map_record())
        result = subprocess.run([sys.executable, "-c", _XLIB_PRELUDE + _X_MARK], capture_output=True,
                                text=True, env=self.base_env(), timeout=30)
        if result.returncode != 0:
            raise RuntimeError(f"the mark failed: {result.stderr.strip()}")
        self.wait_for(lambda: ("mark",) in self.map_record()[before:], 20, "the mark in the map record")
        return self.map_record().index(("mark",), before)

    def close_window(self, window):
        """Asks the window's client to close it (WM_DELETE_WINDOW), as a window manager's close button does."""
        window_id = window["id"] if isinstance(window, dict) else int(window)
        result = subprocess.run(
            [sys.executable, "-c", _XLIB_PRELUDE + _X_CLOSE_WINDOW, str(window_id)],
            capture_output=True, text=True, env=self.base_env(), timeout=30,
        )
        if result.returncode != 0:
            raise RuntimeError(f"the close request to window {window_id} failed: {result.stderr.strip()}")

    def hold_key_grab(self, combination):
        """Starts another X client that grabs the combination (xdotool's form: ctrl+alt+k) on the
        root window in every CapsLock/NumLock state and holds it until the harness stops; it notes
        every press it gets (held_key_presses)."""
        *modifiers, key = combination.lower().split("+")
        mask = 0
        for name in modifiers:
            mask |= _X_MODIFIER_MASKS[name]
        proc = self._spawn(
            "key-grab",
            [sys.executable, "-c", _XLIB_PRELUDE + _X_HOLD_GRAB, str(mask), key, self.key_grab_record_path],
            stdout=subprocess.PIPE,
        )
        line = _read_line(proc, 20, "the key-grabbing client")
        if line != "ready":
            raise RuntimeError(f"the key-grabbing client said {line!r}: "
                               + _tail(os.path.join(self.work, "key-grab.stderr"), 5))
        return proc

    def held_key_presses(self):
        """How many presses of its combination the key-grabbing client has got."""
        try:
            with open(self.key_grab_record_path, encoding="utf-8") as f:
                return len(f.read().splitlines())
        except FileNotFoundError:
            return 0

    # ---- waiting and reporting -------------------------------------------------------

    def wait_for_app_page(self, timeout=60, colour=APP_PAGE_COLOUR):
        """Waits until the program's window is on the screen with the test app's page drawn
        in it (app_page_drawn); gives that picture."""

        def drawn():
            window = self.main_window()
            if not (window and window["viewable"]):
                return None
            image = self.screenshot(window)
            return image if app_page_drawn(image, colour) else None

        return self.wait_for(drawn, timeout, "the window showing the test app's page with its heading")

    def wait_for(self, predicate, timeout, what, interval=0.2):
        """Waits until predicate() gives a true value and returns it; fails with the run's state."""
        deadline = time.monotonic() + timeout
        running = self.program is not None and self.program.poll() is None
        while True:
            value = predicate()
            if value:
                return value
            if running and self.program.poll() is not None:
                # The program ended on the way: no use waiting out the time.
                value = predicate()
                if value:
                    return value
                raise AssertionError(
                    f"the program ended (exit {self.program.returncode}) while waiting for {what}"
                    + self.diagnostics()
                )
            if time.monotonic() >= deadline:
                raise AssertionError(f"waited {timeout} s for {what}" + self.diagnostics())
            time.sleep(interval)

    def diagnostics(self):
        parts = ["\n---- e2e run in " + getattr(self, "root", "?")]
        if self.program is not None:
            parts.append(f"program exit code: {self.program.poll()}")
            parts.append("program stderr (tail):\n" + _tail(self.program_stderr_path))
        parts.append("log file (tail):\n" + _tail(self.log_path))
        if os.path.exists(self.installer_log_path):
            parts.append("installer log (tail):\n" + _tail(self.installer_log_path))
        parts.append("web app requests (tail):\n" + "".join(
            f"  {r['method']} {r['path']}{'?' + r['query'] if r['query'] else ''} -> {r['status']}\n"
            for r in self.requests()[-15:]))
        parts.append("tray watcher:\n" + _tail(self.tray_record_path, 10))
        parts.append("notifications:\n" + _tail(self.notifications_path, 10))
        for name in ("webapp", "sni-watcher", "notifications"):
            text = _tail(os.path.join(self.work, f"{name}.stderr"), 10)
            if text.strip() and text != "(none)\n":
                parts.append(f"{name} stderr:\n{text}")
        return "\n".join(parts)
