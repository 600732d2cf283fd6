#!/usr/bin/env python3
"""Checks the include graph of the engine: no circle of source files that use each other, and no
folder that uses a folder above it.

A unit is a header with the source file of the same name beside it (io/ieio.h and io/ieio.cpp are
one unit); unit A uses unit B when a file of A includes the header of B ("folder/name.h", as the
tree writes its includes). Every circle of units fails the check, except the one listed below (the
bitmap, its conversion and the quantiser, with its reason); a new circle anywhere, or a change to
that one, fails it.

  scripts/check-include-graph.py            check, print the folder graph of codecs/ and io/
  scripts/check-include-graph.py --self-test  show that a planted circle and an upward use fail
"""
import os
import re
import sys

# The folders of the engine, each with the folders it may use (the map in the root README).
LAYERS = {
    "platform": set(),
    "bitmap": {"platform"},
    "io": {"bitmap", "platform"},
    "codecs": {"io", "bitmap", "platform"},
    "proc": {"bitmap", "platform"},
    "layers": {"bitmap", "proc", "io", "platform"},
    "formats": {"codecs", "layers", "io", "proc", "bitmap", "platform"},
    "cli": {"formats", "codecs", "layers", "io", "proc", "bitmap", "platform"},
    "app": {"formats", "codecs", "layers", "io", "proc", "bitmap", "platform", "cli"},
}
# Circles allowed to stay, each inside one folder and with its reason. The check fails when a circle is not exactly one
# of these, so a circle that grows, or a new one, is seen.
ALLOWED_CIRCLES = [
    # A bitmap converts itself, conversion to a palette quantises, the quantiser reads bitmaps: one
    # unit of code (bitmap/README.md).
    {"bitmap/iexBitmaps", "bitmap/ieconvert", "bitmap/neurquant"},
]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def read_graph(root):
    """Answers {unit: {units it includes}} for every .h and .cpp file of the engine folders."""
    files = {}
    for top in LAYERS:
        for folder, _, names in os.walk(os.path.join(root, top)):
            for name in names:
                if name.endswith((".h", ".cpp")):
                    path = os.path.relpath(os.path.join(folder, name), root)
                    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                        files[path] = INCLUDE.findall(f.read())
    units = {os.path.splitext(p)[0] for p in files}
    graph = {u: set() for u in units}
    for path, includes in files.items():
        unit = os.path.splitext(path)[0]
        for inc in includes:
            target = os.path.splitext(inc)[0]
            if target in units and target != unit:
                graph[unit].add(target)
    return graph


def circles(graph):
    """The strongly connected components of more than one unit (Tarjan's algorithm, iterative)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph[child]))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = set()
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.add(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(component)
    return found


def upward_uses(graph):
    """Uses of a folder that the using folder may not depend on, as (unit, used unit)."""
    bad = []
    for unit, used in sorted(graph.items()):
        top = unit.split("/")[0]
        for target in sorted(used):
            other = target.split("/")[0]
            if other != top and other not in LAYERS[top]:
                bad.append((unit, target))
    return bad


def folder_of(unit):
    """codecs/jpeg/jpeg_codec -> codecs/jpeg; io/ieio -> io."""
    return os.path.dirname(unit)


def problems(graph):
    """The sentences that make the check fail, empty when the graph is sound."""
    out = []
    for component in circles(graph):
        if component in ALLOWED_CIRCLES:
            continue
        out.append("circle of files that use each other: " + ", ".join(sorted(component)))
    for unit, target in upward_uses(graph):
        out.append(f"{unit} uses {target}, a folder it may not depend on")
    return out


def print_folder_graph(graph):
    """The files of codecs/ that use files of another codec folder, and which."""
    print("files of codecs/ and the files of other codec folders they use:")
    for unit in sorted(graph):
        if not unit.startswith("codecs/"):
            continue
        used = sorted(t for t in graph[unit] if folder_of(t) != folder_of(unit) and t.startswith("codecs/"))
        if used:
            print(f"  {unit} -> {', '.join(used)}")


def self_test():
    """A planted circle and an upward use must be found; the allowed circle must not, unless it grew."""
    graph = {
        "codecs/a/one": {"codecs/b/two"},
        "codecs/b/two": {"codecs/c/three"},
        "codecs/c/three": {"codecs/a/one", "io/ieio"},
        "io/ieio": {"codecs/b/two"},
        "bitmap/iexBitmaps": {"bitmap/ieconvert"},
        "bitmap/ieconvert": {"bitmap/neurquant"},
        "bitmap/neurquant": {"bitmap/iexBitmaps"},
        # The view and its layers once used each other; that circle is no longer allowed.
        "layers/ieview": {"layers/iexLayers"},
        "layers/iexLayers": {"layers/ieview"},
    }
    found = problems(graph)
    expected_circle = "circle of files that use each other: codecs/a/one, codecs/b/two, codecs/c/three, io/ieio"
    expected_layers = "circle of files that use each other: layers/ieview, layers/iexLayers"
    expected_up = "io/ieio uses codecs/b/two, a folder it may not depend on"
    ok = found == [expected_circle, expected_layers, expected_up]
    # An allowed circle that took in one more unit is a new circle.
    grown = {
        "bitmap/iexBitmaps": {"bitmap/ieconvert"},
        "bitmap/ieconvert": {"bitmap/neurquant"},
        "bitmap/neurquant": {"bitmap/iexBitmaps", "bitmap/ieblend"},
        "bitmap/ieblend": {"bitmap/iexBitmaps"},
    }
    expected_grown = "circle of files that use each other: bitmap/ieblend, bitmap/ieconvert, bitmap/iexBitmaps, bitmap/neurquant"
    found_grown = problems(grown)
    ok = ok and found_grown == [expected_grown]
    print("self-test " + ("passed" if ok else "FAILED: " + repr(found + found_grown)))
    return 0 if ok else 1


def main():
    if "--self-test" in sys.argv:
        return self_test()
    root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    graph = read_graph(root)
    print_folder_graph(graph)
    found = problems(graph)
    for sentence in found:
        print("check-include-graph: " + sentence, file=sys.stderr)
    if found:
        return 1
    print(f"check-include-graph: {len(graph)} units, no circle but the allowed ones, no use of a folder above")
    return 0


if __name__ == "__main__":
    sys.exit(main())
