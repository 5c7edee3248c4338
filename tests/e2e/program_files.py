"""What a running program uses from the disk, read from /proc: the files that it and
its web-engine helper processes have mapped or open, and the programs they started.

    seen = ProgramFiles()
    seen.sample(program.pid)        # as often as there is something new to see
    seen.files, seen.started         # {path: what had it}

A helper is a process of the web engine's helper program (QtWebEngineProcess),
started by the program or by another helper; its files count as the program's.
Any other process that they start is a started program: its executable (and
its script, when it is one) is noted, and what it does in turn is its own
package's business.
"""

import os

HELPER_NAMES = ("QtWebEngineProcess",)


def process_parents():
    """{pid: parent pid} of every process on the machine."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue  # ended meanwhile
        # The name in parentheses may hold anything; the fields after it do not.
        fields = stat[stat.rindex(b")") + 2 :].split()
        parents[int(entry)] = int(fields[1])
    return parents


def mapped_files(maps_text):
    """The files of a /proc/<pid>/maps text (no anonymous memory, no deleted files)."""
    files = set()
    for line in maps_text.splitlines():
        fields = line.split(None, 5)
        if len(fields) < 6 or fields[4] == "0":
            continue
        path = fields[5]
        if path.startswith("/") and not path.endswith(" (deleted)"):
            files.add(path)
    return files


def script_of(argv):
    """The script a process runs, when its first or second argument names one."""
    for arg in argv[:2]:
        if not arg.startswith("/"):
            continue
        try:
            with open(arg, "rb") as f:
                if f.read(2) == b"#!":
                    return arg
        except OSError:
            pass
    return None


class ProgramFiles:
    def __init__(self):
        self.files = {}     # path -> "pid <n> (<name>)" of a process that had it
        self.started = {}   # path -> the command line that started it
        self.unreadable = {}  # "pid <n> (<name>)" -> why

    def sample(self, pid):
        """Adds what the program (pid) and its helpers have now."""
        parents = process_parents()
        children = {}
        for child, parent in parents.items():
            children.setdefault(parent, []).append(child)
        todo = [pid]
        while todo:
            current = todo.pop()
            self._read_process(current)
            for child in children.get(current, ()):
                if self._is_helper(child):
                    todo.append(child)
                else:
                    self._note_started(child)

    @staticmethod
    def _exe(pid):
        try:
            return os.readlink(f"/proc/{pid}/exe")
        except OSError:
            return None

    @staticmethod
    def _argv(pid):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                return [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
        except OSError:
            return []

    def _is_helper(self, pid):
        exe = self._exe(pid)
        return bool(exe) and os.path.basename(exe) in HELPER_NAMES

    def _read_process(self, pid):
        who = f"pid {pid} ({os.path.basename(self._exe(pid) or '?')})"
        try:
            with open(f"/proc/{pid}/maps", encoding="utf-8", errors="replace") as f:
                found = mapped_files(f.read())
            fds = os.listdir(f"/proc/{pid}/fd")
        except (FileNotFoundError, ProcessLookupError):
            return  # ended meanwhile
        except PermissionError as error:
            self.unreadable[who] = str(error)
            return
        for fd in fds:
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("/") and os.path.isfile(target):
                found.add(target)
        exe = self._exe(pid)
        if exe:
            found.add(exe)
        for path in found:
            self.files.setdefault(path, who)

    def _note_started(self, pid):
        argv = self._argv(pid)
        command = " ".join(argv) or "?"
        for path in (self._exe(pid), script_of(argv)):
            if path and not path.endswith(" (deleted)"):
                self.started.setdefault(path, command)
