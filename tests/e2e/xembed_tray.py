"""A stand-in XEmbed tray manager for the end-to-end tests: it owns the
screen's _NET_SYSTEM_TRAY_S<n> selection and announces it to the root window
with a MANAGER message, as a panel's tray does; closing it destroys the
selection's window, as a tray that ends does. Through libX11 (libx11-6,
which the program needs anyway), so it needs no Python X library.

    with XembedTray(display=":5"):
        ...  # a tray is there
"""

import ctypes
import ctypes.util

_CLIENT_MESSAGE = 33
_STRUCTURE_NOTIFY_MASK = 1 << 17
_CURRENT_TIME = 0


class _ClientMessage(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class _Event(ctypes.Union):
    # XEvent is a union of 24 longs; the client message is the part used here.
    _fields_ = [("client", _ClientMessage), ("pad", ctypes.c_long * 24)]


def _xlib():
    lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    lib.XOpenDisplay.restype = ctypes.c_void_p
    lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    lib.XDefaultScreen.argtypes = [ctypes.c_void_p]
    lib.XRootWindow.restype = ctypes.c_ulong
    lib.XRootWindow.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.XInternAtom.restype = ctypes.c_ulong
    lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    lib.XCreateSimpleWindow.restype = ctypes.c_ulong
    lib.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + \
        [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
    lib.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
    lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(_Event)]
    lib.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return lib


class XembedTray:
    def __init__(self, display):
        self.display_name = display.encode()
        self.lib = None
        self.display = None
        self.window = 0

    def __enter__(self):
        self.lib = lib = _xlib()
        self.display = lib.XOpenDisplay(self.display_name)
        if not self.display:
            raise RuntimeError(f"the XEmbed tray cannot open the display {self.display_name.decode()}")
        screen = lib.XDefaultScreen(self.display)
        root = lib.XRootWindow(self.display, screen)
        selection = lib.XInternAtom(self.display, f"_NET_SYSTEM_TRAY_S{screen}".encode(), 0)
        manager = lib.XInternAtom(self.display, b"MANAGER", 0)
        self.window = lib.XCreateSimpleWindow(self.display, root, 0, 0, 1, 1, 0, 0, 0)
        lib.XSetSelectionOwner(self.display, selection, self.window, _CURRENT_TIME)
        event = _Event()
        event.client.type = _CLIENT_MESSAGE
        event.client.window = root
        event.client.message_type = manager
        event.client.format = 32
        event.client.data[0] = _CURRENT_TIME
        event.client.data[1] = selection
        event.client.data[2] = self.window
        lib.XSendEvent(self.display, root, 0, _STRUCTURE_NOTIFY_MASK, ctypes.byref(event))
        lib.XSync(self.display, 0)
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.display:
            self.lib.XDestroyWindow(self.display, self.window)
            self.lib.XSync(self.display, 0)
            self.lib.XCloseDisplay(self.display)
            self.display = None
