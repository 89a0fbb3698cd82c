#!/usr/bin/python3
"""The folders of src/ include one way.

Every `#include "..."` of a source file under src/ is resolved to the folder
that holds the header (a name with a slash, as "sorvan/decoder.h", to
include/: the library's public interface), and each folder may include only
from the folders its row below names. The rows form no circle; the README's
section "Layout" states the same rule.

usage: check_layout.py SOURCE_DIR    (exit status 0 when the rule holds)
"""
import os
import re
import sys

# folder -> the folders it may include from (besides itself)
ALLOWED = {
    "player": {"input", "output", "base", "include"},
    "input": {"base", "include"},
    "output": {"base"},
    "decoder": {"layers", "synthesis", "input", "include"},
    "layers": {"synthesis", "input"},
    "synthesis": set(),
    "base": set(),
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def circle(graph):
    """A folder that lies on a circle of the graph, or None."""
    state = {}

    def visit(node):
        state[node] = "open"
        for nxt in graph.get(node, ()):
            if state.get(nxt) == "open" or (nxt not in state and visit(nxt)):
                return True
        state[node] = "done"
        return False

    for node in graph:
        if node not in state and visit(node):
            return node
    return None


def main():
    root = sys.argv[1]
    src = os.path.join(root, "src")
    folders = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    faults = []
    for folder in folders:
        if folder not in ALLOWED:
            faults.append(f"src/{folder}: a folder without a row in tools/check_layout.py")
    if circle(ALLOWED):
        faults.append("the rows of tools/check_layout.py form a circle")
    headers = {}
    for folder in folders:
        for name in os.listdir(os.path.join(src, folder)):
            if name.endswith(".h"):
                headers.setdefault(name, []).append(folder)
    for folder in folders:
        for name in sorted(os.listdir(os.path.join(src, folder))):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(src, folder, name)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for included in INCLUDE.findall(text):
                if "/" in included:
                    if not os.path.exists(os.path.join(root, "include", included)):
                        faults.append(f"src/{folder}/{name}: {included} is not in include/")
                        continue
                    target = "include"
                elif folder in headers.get(included, []):
                    target = folder
                elif len(headers.get(included, [])) == 1:
                    target = headers[included][0]
                else:
                    faults.append(f"src/{folder}/{name}: {included} is in no folder or in several")
                    continue
                if target != folder and target not in ALLOWED.get(folder, set()):
                    faults.append(f"src/{folder}/{name} includes {included} of src/{target}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
