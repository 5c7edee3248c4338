"""What the installed Debian system says about packages: which package owns a
file (dpkg-query --search), and which packages a list pulls in through its
Depends and Pre-Depends, recursively (dpkg-query --show).

    db = PackageDb.installed()
    owners = file_owners(["/usr/lib/x86_64-linux-gnu/libQt6Core.so.6.4.2"])
    covered = db.pulled_in(read_package_list("scripts/packages-run.txt"))
"""

import os
import re
import subprocess

# Under merged /usr these are links into /usr, and the dpkg database names a
# file by whichever path its package ships it under.
_MERGED_TOPS = ("/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32")

_FIELDS = ("db:Status-Abbrev", "Package", "Essential", "Pre-Depends", "Depends", "Provides")


def read_package_list(path):
    """The package names of a list file: one a line, "#" starts a comment."""
    names = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            name = line.split("#", 1)[0].strip()
            if name:
                names.append(name)
    return names


def path_aliases(path):
    """The names the dpkg database may know a file by: as given, resolved, and each under
    the other side of merged /usr."""
    names = []
    for name in (path, os.path.realpath(path)):
        for candidate in (name, _merged_twin(name)):
            if candidate and candidate not in names:
                names.append(candidate)
    return names


def _merged_twin(path):
    for top in _MERGED_TOPS:
        if path.startswith(top + "/"):
            return "/usr" + path
        if path.startswith("/usr" + top + "/"):
            return path[len("/usr"):]
    return None


def parse_search_output(text):
    """{path: {package, ...}} from dpkg-query --search output."""
    owners = {}
    for line in text.splitlines():
        if line.startswith("diversion by ") or ": " not in line:
            continue
        packages, path = line.split(": ", 1)
        owners.setdefault(path, set()).update(
            p.strip().split(":", 1)[0] for p in packages.split(",") if p.strip()
        )
    return owners


def file_owners(paths):
    """{path: {package, ...}} for the given paths; a path no package owns maps to an empty set."""
    paths = list(dict.fromkeys(paths))
    aliases = {path: path_aliases(path) for path in paths}
    names = sorted({name for names in aliases.values() for name in names})
    found = {}
    # Exact names (no glob characters), in batches the command line can take.
    exact = [n for n in names if not re.search(r"[*?\[\]\\]", n)]
    for start in range(0, len(exact), 500):
        result = subprocess.run(
            ["dpkg-query", "--search", "--", *exact[start : start + 500]],
            capture_output=True, text=True, timeout=120,
        )
        # Status 1 only says that some names have no owner.
        if result.returncode not in (0, 1):
            raise RuntimeError(f"dpkg-query --search failed: {result.stderr.strip()}")
        found.update(parse_search_output(result.stdout))
    return {path: set().union(*(found.get(n, set()) for n in aliases[path])) for path in paths}


def parse_relations(text):
    """A Depends-like field as a list of alternative groups, each a list of package names
    (versions and architecture qualifiers dropped)."""
    groups = []
    for clause in text.split(","):
        names = []
        for alternative in clause.split("|"):
            name = re.sub(r"\(.*?\)|\[.*?\]|<.*?>", "", alternative).strip().split(":", 1)[0]
            if name:
                names.append(name)
        if names:
            groups.append(names)
    return groups


class PackageDb:
    """The installed packages with their Depends, Pre-Depends and Provides."""

    def __init__(self, packages):
        # packages: {name: {"essential": bool, "depends": [[alt, ...], ...], "provides": [name, ...]}}
        self.packages = packages
        self.providers = {}
        for name, info in packages.items():
            for virtual in info["provides"]:
                self.providers.setdefault(virtual, set()).add(name)

    @classmethod
    def installed(cls):
        result = subprocess.run(
            ["dpkg-query", "--show", "--showformat=" + "\\t".join(f"${{{f}}}" for f in _FIELDS) + "\\n"],
            capture_output=True, text=True, timeout=120, check=True,
        )
        return cls(cls.parse_show_output(result.stdout))

    @staticmethod
    def parse_show_output(text):
        packages = {}
        for line in text.splitlines():
            fields = line.split("\t")
            if len(fields) != len(_FIELDS) or not fields[0].startswith("ii"):
                continue
            _, name, essential, pre_depends, depends, provides = fields
            # One entry per name: the architectures of a multi-arch package together.
            info = packages.setdefault(name, {"essential": False, "depends": [], "provides": []})
            info["essential"] = info["essential"] or essential == "yes"
            info["depends"] += parse_relations(pre_depends) + parse_relations(depends)
            info["provides"] += [group[0] for group in parse_relations(provides)]
        return packages

    def satisfiers(self, name):
        """The installed packages that satisfy a dependency on the name (itself or a provider)."""
        found = set(self.providers.get(name, ()))
        if name in self.packages:
            found.add(name)
        return found

    def pulled_in(self, roots):
        """The installed packages among the roots and all that they depend on, recursively.
        Of a group of alternatives every installed one counts: any of them may be what
        serves the dependency here."""
        seen = set()
        todo = [s for root in roots for s in self.satisfiers(root)]
        while todo:
            name = todo.pop()
            if name in seen:
                continue
            seen.add(name)
            for group in self.packages[name]["depends"]:
                for alternative in group:
                    todo.extend(self.satisfiers(alternative) - seen)
        return seen

    def base_system(self):
        """What every Debian system has: the Essential packages and what they pull in."""
        return self.pulled_in([n for n, info in self.packages.items() if info["essential"]])

    def not_installed(self, names):
        return [n for n in names if not self.satisfiers(n)]
