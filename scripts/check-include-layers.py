#!/usr/bin/env python3
"""Checks that each folder of the libraries and the launcher includes only the folders below it,
and that nothing below the launcher uses Qt.

platform/, foundation/, delivery/ and launcher/ are cut into folders, one concern each
(docs/layout.md). LAYERS below says which folders each one uses directly; a folder may include
from those and from everything they may use, and from itself. The script reads every quoted
#include of every source and header of those four and fails (exit status 1), one line per fault,
when
  - a file includes from a folder its own folder may not use (tools/ and tests/ included: none
    of them includes those; nor does anything below launcher/ include launcher/),
  - a file lies in a folder LAYERS does not know, or includes a header that does not exist,
  - LAYERS itself has a circle,
  - a source or header below the launcher (platform/, foundation/, delivery/, the stand-ins and
    the updater under tools/, and their tests) includes a Qt header (<QObject>, <QtCore/...>),
    or one of their CMakeLists.txt links a Qt target (Qt6::...) or the launcher's libraries.
    Only the launcher and the programs built on it (NO_QT_EXCEPT) may.
  - a file of those four or of tools/ reads an XDG variable ("XDG_...") itself, through getenv,
    secure_getenv or one of our environment look-ups, anywhere but XDG_HOME (platform/Environment.cpp): the XDG
    base-directory rules (a relative value is ignored) live there alone. tests/ may read them,
    to save and restore what a test sets.
Python 3, standard library only. Usage: scripts/check-include-layers.py [ROOT]
"""

import os
import re
import sys

# Lowest first. A new folder is added here, on the folders it uses.
LAYERS = {
    "platform": [],
    "foundation/core": ["platform"],
    "foundation/time": ["foundation/core"],
    "foundation/files": ["foundation/core"],
    "foundation/data": ["foundation/files"],
    "foundation/config": ["foundation/files"],
    "foundation/threads": ["foundation/core", "foundation/time"],
    "foundation/text": ["foundation/config"],
    "foundation/runtime": ["foundation/data", "foundation/threads", "foundation/text"],
    "delivery/jobs": ["foundation/runtime"],
    "delivery/descriptors": ["foundation/runtime"],
    "delivery/net": ["delivery/jobs"],
    "delivery/archive": ["delivery/descriptors", "delivery/jobs"],
    "delivery/workers": ["delivery/archive", "delivery/net"],
    "delivery/update": ["delivery/workers"],
    "delivery/content": ["delivery/workers"],
    "delivery": ["delivery/update", "delivery/content"],
    # The launcher on all of delivery/: its controls and the browser at the bottom, the dialogs
    # and the tools sheet on them, the main window on those, the application object on top.
    "launcher/controls": ["delivery"],
    "launcher/web": ["delivery"],
    "launcher/dialogs": ["launcher/controls", "launcher/web"],
    "launcher/toolsheet": ["launcher/controls", "launcher/web"],
    "launcher/window": ["launcher/dialogs", "launcher/toolsheet"],
    "launcher/app": ["launcher/window"],
}

# The libraries and the program whose files are checked.
CHECKED = ("platform", "foundation", "delivery", "launcher")
# Top folders of the repository that a quoted include may start with.
TOP_FOLDERS = ("platform", "foundation", "delivery", "launcher", "tools", "tests")

INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')

# Below the launcher: no Qt. The folders (with everything below them) whose files may neither
# include Qt nor link it, and the folders among them that hold a program of the launcher.
NO_QT = ("platform", "foundation", "delivery", "tools",
         "tests/foundation", "tests/delivery", "tests/tools")
NO_QT_EXCEPT = ("tools/window-demo",)  # the main window over a stand-in backend
QT_INCLUDE_RE = re.compile(r'^\s*#\s*include\s*<Q[A-Za-z0-9_]*(/[^>]*)?>')
# A Qt target, Qt's CMake package or functions, or a launcher library, named in a CMakeLists.txt.
QT_LINK_RE = re.compile(r'\bQt[0-9]*::|\bfind_package\s*\(\s*Qt|\bqt[0-9]*_[a-z_]+\s*\(|\bAUTOMOC\b'
                        r'|\blauncher(_web)?\b(?![/.])')
# The one file that reads XDG variables, and the reads it alone may make.
XDG_HOME = "platform/Environment.cpp"
XDG_READ_RE = re.compile(
    r'\b(?:secure_getenv|getenv|(?:Secure|NonEmpty)?EnvironmentValue|GetEnvironmentVar)\s*\(\s*"XDG_')
# Where a raw read of an XDG variable is looked for.
XDG_CHECKED = CHECKED + ("tools",)


def sources(root, folders):
    """The C++ sources and headers below the folders, as paths from root, in name order."""
    for lib in folders:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, lib)):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith((".h", ".cpp")):
                    yield os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")


def xdg_reads(root):
    """One fault for each read of an XDG variable outside XDG_HOME."""
    faults = []
    for rel in sources(root, XDG_CHECKED):
        if rel == XDG_HOME:
            continue
        with open(os.path.join(root, rel), encoding="utf-8") as f:
            for number, line in enumerate(f.read().split("\n"), 1):
                if XDG_READ_RE.search(line):
                    faults.append("%s:%d: reads an XDG variable itself; ask %s "
                                  "(platform/Environment.h)" % (rel, number, XDG_HOME))
    return faults


def find_circle(layers):
    """A list of folders that form a circle in layers, or None."""
    state, stack = {}, []

    def visit(folder):
        state[folder] = "open"
        stack.append(folder)
        for used in layers[folder]:
            if state.get(used) == "open":
                return stack[stack.index(used):] + [used]
            if used not in state:
                circle = visit(used)
                if circle:
                    return circle
        stack.pop()
        state[folder] = "done"
        return None

    for folder in layers:
        if folder not in state:
            circle = visit(folder)
            if circle:
                return circle
    return None


def usable(layers):
    """For each folder, the set of folders it may include from (itself included)."""
    result = {}
    for folder in layers:
        seen, todo = {folder}, [folder]
        while todo:
            for used in layers[todo.pop()]:
                if used not in seen:
                    seen.add(used)
                    todo.append(used)
        result[folder] = seen
    return result


def folder_of(path):
    """The LAYERS folder that holds path (a repository-relative file), or None. A folder's
    subfolders are folders of their own: each one needs its line in LAYERS."""
    directory = os.path.dirname(path)
    return directory if directory in LAYERS else None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    faults = []
    for folder, used in LAYERS.items():
        for u in used:
            if u not in LAYERS:
                faults.append("LAYERS: %s uses %s, which is not a folder of LAYERS" % (folder, u))
    circle = find_circle(LAYERS)
    if circle:
        faults.append("LAYERS has a circle: " + " -> ".join(circle))
    if faults:
        print("\n".join(faults), file=sys.stderr)
        return 1
    allowed = usable(LAYERS)

    checked = 0
    for rel in sources(root, CHECKED):
        own = folder_of(rel)
        if own is None:
            faults.append("%s: its folder is not in the layers of "
                          "scripts/check-include-layers.py" % rel)
            continue
        checked += 1
        with open(os.path.join(root, rel), encoding="utf-8") as f:
            lines = f.read().split("\n")
        for number, line in enumerate(lines, 1):
            m = INCLUDE_RE.match(line)
            if not m or m.group(1).split("/")[0] not in TOP_FOLDERS:
                continue
            target = m.group(1)
            where = "%s:%d" % (rel, number)
            if not os.path.isfile(os.path.join(root, target)):
                faults.append('%s: includes "%s", which does not exist' % (where, target))
                continue
            theirs = folder_of(target)
            if theirs is None or theirs not in allowed[own]:
                faults.append('%s: %s/ may not include "%s" (it may use: %s)' % (
                    where, own, target,
                    ", ".join(sorted(f + "/" for f in allowed[own] if f != own)) or "nothing"))
    faults += find_qt(root)
    faults.extend(xdg_reads(root))
    if faults:
        print("\n".join(faults), file=sys.stderr)
        print("include layers: %d fault(s) in %d files" % (len(faults), checked), file=sys.stderr)
        return 1
    print("include layers: ok (%d files, no Qt below the launcher)" % checked)
    return 0


def find_qt(root):
    """The faults of the files below the launcher that include or link Qt."""
    faults = []
    for top in NO_QT:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames.sort()
            rel_dir = os.path.relpath(dirpath, root).replace(os.sep, "/")
            if any(rel_dir == e or rel_dir.startswith(e + "/") for e in NO_QT_EXCEPT):
                dirnames[:] = []
                continue
            for name in sorted(filenames):
                rel = rel_dir + "/" + name
                if name.endswith((".h", ".cpp")):
                    pattern, what = QT_INCLUDE_RE, "includes Qt"
                elif name == "CMakeLists.txt" or name.endswith(".cmake"):
                    pattern, what = QT_LINK_RE, "links Qt or the launcher"
                else:
                    continue
                with open(os.path.join(root, rel), encoding="utf-8") as f:
                    lines = f.read().split("\n")
                for number, line in enumerate(lines, 1):
                    if name.endswith((".h", ".cpp")):
                        code = line
                    else:
                        code = line.split("#", 1)[0]  # a CMake comment says what it likes
                    if pattern.search(code):
                        faults.append("%s:%d: %s, and nothing below launcher/ may: %s" % (
                            rel, number, what, line.strip()))
    return faults


if __name__ == "__main__":
    sys.exit(main())
