#!/usr/bin/env python3
"""Holds every #include "..." under src/ and bench/ to the arrows allowed between modules and
between the folders inside the large modules, and refuses a cycle between folders.

  layering.py [ROOT]      checks the tree at ROOT (the repository by default)
  layering.py --self-test plants faults in a scratch tree and checks that each is refused

An arrow points at what may be included; arrows are followed transitively. A unit may always
include what lies in its own folder. A test under src/<module>/tests/<folder>/ counts as a unit of
<folder>, one directly in src/<module>/tests/ and a benchmark as a unit on top of its module; tests
and benchmarks may include the test helpers (<module>/tests/...) of any module they may use.
"""
import os
import re
import sys
import tempfile

# Between modules: what each may include.
MODULES = {
    "base": [],
    "runtime": ["base"],
    "storage": ["base", "runtime"],
    "scene": ["base", "storage", "runtime"],
    "resize": ["base"],
    "page": ["base", "resize", "scene"],
    "webtoon": ["base", "page"],
    "rasterizer": ["base"],
    "config": ["base", "runtime"],
    "renderer": ["base", "runtime", "scene", "rasterizer", "config"],
    "desktop": ["renderer", "scene", "rasterizer", "runtime"],
    "cloud": ["base", "runtime"],
    "detector": ["base", "runtime", "resize"],
    "pipeline": ["scene", "page", "webtoon", "cloud", "detector", "renderer", "runtime"],
    "psd": ["base", "rasterizer"],
    "app": ["pipeline", "desktop", "psd", "cloud", "storage", "config"],
    "tovana": ["app"],
    "canvas": ["base", "rasterizer"],
}

# What a module's benchmarks may include besides what the module itself may: the rasterizer's
# compositing benchmark fills real glyph outlines, which the renderer makes.
BENCHMARKS = {
    "rasterizer": ["renderer"],
}

# Inside a module: what each folder may include. "" is the module's own top, above every folder;
# "commands/*" stands for each folder directly under commands/, none of which uses another.
FOLDERS = {
    "pipeline": {
        "images": [],
        "run": ["images"],
        "context": ["run"],
        "stages/detection": ["context"],
        "stages/reading": ["stages/detection"],
        "stages/translation": ["stages/reading"],
        "stages/lettering": ["stages/translation"],
        "stages/cleaning": ["stages/lettering"],
        "": ["stages/cleaning"],
    },
    "app": {
        "interface": [],
        "host": ["interface"],
        "project": ["interface"],
        "library": ["project"],
        "jobs": ["project"],
        "commands/*": ["jobs", "library"],
        "commands": ["commands/*"],
        "shell": ["commands", "host"],
        "": ["shell"],
    },
    "renderer": {
        "fonts": [],
        "text": ["fonts"],
        "frame": ["text"],
        "": ["frame"],
    },
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def closure(graph):
    """Every node's transitively reachable nodes, or a cycle of the graph itself."""
    reach = {}

    def visit(node, path):
        if node in reach:
            return reach[node]
        if node in path:
            raise ValueError(" -> ".join(path[path.index(node):] + [node]))
        out = set()
        for nxt in graph.get(node, []):
            out.add(nxt)
            out |= visit(nxt, path + [node])
        reach[node] = out
        return out

    for node in graph:
        visit(node, [])
    return reach


class Rules:
    def __init__(self):
        self.modules = closure(MODULES)
        self.folders = {}
        for module, table in FOLDERS.items():
            self.folders[module] = closure(table)

    def folder_of(self, module, rest):
        """The folder of the table that a path inside the module (after "<module>/") lies in."""
        table = FOLDERS.get(module)
        if table is None:
            return None
        parts = rest.split("/")[:-1]
        if len(parts) >= 2 and parts[0] == "commands" and "commands/*" in table:
            return "commands/" + parts[1]
        for n in range(len(parts), 0, -1):
            name = "/".join(parts[:n])
            if name in table:
                return name
        return ""

    def table_name(self, module, folder):
        if module == "app" and folder.startswith("commands/"):
            return "commands/*"
        return folder

    def folder_allows(self, module, source, target):
        if source == target:
            return True
        reach = self.folders[module][self.table_name(module, source)]
        name = self.table_name(module, target)
        if name == "commands/*":
            # a command group is reached from the commands' top, never from another group
            return self.table_name(module, source) == "commands"
        return name in reach


class Unit:
    """Where a file stands: its module, its folder in that module, and whether it is a test."""

    def __init__(self, module, folder, test, bench=False):
        self.module, self.folder, self.test, self.bench = module, folder, test, bench


def locate(rules, relpath):
    parts = relpath.split("/")
    if parts[0] == "bench" and len(parts) >= 3:
        return Unit(parts[1], "", True, bench=True)
    if parts[0] != "src" or len(parts) < 3:
        return None
    module = parts[1]
    rest = "/".join(parts[2:])
    if parts[2] == "tests":
        inner = "/".join(parts[3:])
        folder = rules.folder_of(module, inner) if module in FOLDERS else None
        return Unit(module, folder if folder is not None else "", True)
    return Unit(module, rules.folder_of(module, rest), False)


def target_of(rules, root, relpath, include):
    """The module, folder and test flag of an included path, or None when it is not ours."""
    here = os.path.dirname(os.path.join(root, relpath))
    local = os.path.normpath(os.path.join(here, include))
    if os.path.isfile(local):
        return locate(rules, os.path.relpath(local, root)), os.path.relpath(local, root)
    parts = include.split("/")
    if parts[0] not in MODULES or len(parts) < 2:
        return None, include
    module = parts[0]
    if parts[1] == "tests":
        return Unit(module, "", True), include
    return Unit(module, rules.folder_of(module, "/".join(parts[1:])), False), include


def check(root):
    rules = Rules()
    problems = []
    edges = {}  # (module, from folder, to folder) -> first file:line that makes it
    for top in ("src", "bench"):
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith((".hpp", ".cpp", ".h", ".cc")):
                    continue
                relpath = os.path.relpath(os.path.join(dirpath, name), root)
                unit = locate(rules, relpath)
                if unit is None:
                    continue
                with open(os.path.join(root, relpath), encoding="utf-8", errors="replace") as f:
                    lines = f.readlines()
                for number, line in enumerate(lines, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target, shown = target_of(rules, root, relpath, m.group(1))
                    if target is None:
                        continue
                    where = f"{relpath}:{number}"
                    problem = judge(rules, unit, target, shown)
                    if problem:
                        problems.append(f"{where}: {problem}")
                    if (target.module == unit.module and unit.module in FOLDERS
                            and not target.test and target.folder != unit.folder):
                        edges.setdefault((unit.module, unit.folder, target.folder), where)
    problems += cycles(edges)
    return problems


def describe(module, folder):
    return f"{module}/{folder}" if folder else f"the top of {module}"


def judge(rules, unit, target, shown):
    if target.module != unit.module:
        if unit.module not in MODULES:
            return f"module {unit.module} is not in the table of modules"
        allowed = set(rules.modules[unit.module])
        if unit.bench:
            for extra in BENCHMARKS.get(unit.module, []):
                allowed |= {extra} | rules.modules[extra]
        if target.module not in allowed:
            return f"module {unit.module} may not include {shown} (module {target.module})"
        if target.test and not unit.test:
            return f"only tests and benchmarks may include test helpers: {shown}"
        return None
    if target.test:
        return None if unit.test else f"only tests may include test helpers: {shown}"
    if unit.module not in FOLDERS:
        return None
    if not rules.folder_allows(unit.module, unit.folder, target.folder):
        return (f"{describe(unit.module, unit.folder)} may not include {shown} "
                f"({describe(target.module, target.folder)})")
    return None


def cycles(edges):
    """Cycles in the folder graph the includes make, each with the include behind every arrow."""
    graph = {}
    for (module, a, b), where in edges.items():
        graph.setdefault((module, a), []).append(((module, b), where))
    found, seen, state = [], set(), {}

    def visit(node, stack):
        state[node] = 1
        stack.append(node)
        for nxt, _ in sorted(graph.get(node, [])):
            if state.get(nxt) == 1:
                loop = stack[stack.index(nxt):] + [nxt]
                key = frozenset(loop)
                if key not in seen:
                    seen.add(key)
                    steps = []
                    for x, y in zip(loop, loop[1:]):
                        steps.append(f"{describe(*x)} -> {describe(*y)} ({edges[(x[0], x[1], y[1])]})")
                    found.append("cycle between folders: " + "; ".join(steps))
            elif state.get(nxt) is None:
                visit(nxt, stack)
        stack.pop()
        state[node] = 2

    for node in sorted(graph):
        if state.get(node) is None:
            visit(node, [])
    return found


def self_test():
    """Plants each fault the check exists for in a scratch tree and expects it refused."""
    clean = {
        "src/base/a.hpp": "",
        "src/scene/s.hpp": '#include "base/a.hpp"\n',
        "src/pipeline/run/r.hpp": '#include "pipeline/images/i.hpp"\n',
        "src/pipeline/images/i.hpp": "",
        "src/pipeline/stages/detection/d.hpp": '#include "pipeline/run/r.hpp"\n',
        "src/pipeline/tests/run/r_test.cpp": '#include "pipeline/run/r.hpp"\n#include "x.hpp"\n',
        "src/pipeline/tests/run/x.hpp": "",
    }
    cases = [
        ("a base unit including a scene header",
         {"src/base/b.cpp": '#include "base/a.hpp"\n#include "scene/s.hpp"\n'},
         ["src/base/b.cpp:2: module base may not include scene/s.hpp"]),
        ("a unit of the run engine including a stage",
         {"src/pipeline/run/e.cpp": '\n#include "pipeline/stages/detection/d.hpp"\n'},
         ["src/pipeline/run/e.cpp:2: pipeline/run may not include pipeline/stages/detection/d.hpp"]),
        ("a test of the run engine including a stage",
         {"src/pipeline/tests/run/s_test.cpp": '#include "pipeline/stages/detection/d.hpp"\n'},
         ["src/pipeline/tests/run/s_test.cpp:1: pipeline/run may not include"]),
        ("a cycle between two folders",
         {"src/pipeline/images/j.cpp": '#include "pipeline/run/r.hpp"\n'},
         ["src/pipeline/images/j.cpp:1: pipeline/images may not include pipeline/run/r.hpp",
          "cycle between folders: pipeline/images -> pipeline/run (src/pipeline/images/j.cpp:1); "
          "pipeline/run -> pipeline/images (src/pipeline/run/r.hpp:1)"]),
        ("a library unit including a test helper",
         {"src/pipeline/run/t.cpp": '#include "pipeline/tests/run/x.hpp"\n'},
         ["src/pipeline/run/t.cpp:1: only tests may include test helpers"]),
    ]
    failures = 0
    with tempfile.TemporaryDirectory() as scratch:
        def plant(files):
            for path, text in files.items():
                full = os.path.join(scratch, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w") as f:
                    f.write(text)

        plant(clean)
        if check(scratch):
            print("layering self-test: the clean tree is refused:", *check(scratch), sep="\n  ")
            return 1
        for what, files, expected in cases:
            plant(files)
            got = check(scratch)
            for path in files:
                os.remove(os.path.join(scratch, path))
            missing = [e for e in expected if not any(g.startswith(e) for g in got)]
            if missing:
                failures += 1
                print(f"layering self-test: {what} is not refused as expected")
                print("  expected:", *missing, sep="\n    ")
                print("  got:", *got, sep="\n    ")
    try:
        closure({"a": ["b"], "b": ["a"]})
        print("layering self-test: a cycle in a table is not refused")
        failures += 1
    except ValueError:
        pass
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    problems = check(os.path.abspath(root))
    for p in problems:
        print(p)
    if problems:
        print(f"layering: {len(problems)} include(s) against the allowed arrows", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
