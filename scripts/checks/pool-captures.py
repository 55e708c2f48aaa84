#!/usr/bin/env python3
"""Refuses a lambda handed to the compute or blocking pool that captures by reference.

A job on a pool runs to its end even when the task that awaits it is cancelled (thread_pool.hpp):
the task's frames are destroyed at once, and the job goes on reading what it captured. A capture
by reference (`[&]`, `[&name]`) then reads freed memory. Capture by value, move in,
or share ownership (`[image = std::make_shared<...>(...)]`, `[self = shared_from_this()]`).

  pool-captures.py [path ...]   files or folders (default: src/ of the tree)
  pool-captures.py --self-test  plants each kind of capture and expects it refused

A job is a lambda written in the call (`runtime::compute([..] {..})`) or, as the GCC 12 rule in
task.hpp wants, named first (`auto job = [..] {..}; co_await runtime::compute(job);`): the name
is followed back to the nearest lambda of that name above the call in the same file. The calls
looked at are runtime::compute, runtime::blocking, and post() on compute_pool() or
blocking_pool(). `[this]` is let through: the jobs that capture it belong to long-lived objects
(a context, the desktop, the font service), whose lifetime is not a task frame's.
"""

import os
import re
import sys
import tempfile

# Comments and literals are blanked (newlines kept) so that lines still count.
STRIP = re.compile(
    r"""
    //[^\n]*
  | /\*.*?\*/
  | (?:u8|[uUL])?R"(?P<delim>[^()\\\s]{0,16})\(.*?\)(?P=delim)"
  | (?:u8|[uUL])?"(?:[^"\\\n]|\\.)*"
  | '(?:[^'\\\n]|\\.)*'
    """,
    re.VERBOSE | re.DOTALL,
)

# A call that hands its argument to the compute or blocking pool, up to its opening parenthesis.
POOL_CALL = re.compile(
    r"(?<![\w.>:])(?:runtime::)?(?P<call>compute|blocking)\s*\("
    r"|(?P<pool>(?:compute|blocking)_pool)\s*\(\s*\)\s*\.\s*post\s*\("
)
NAMED_LAMBDA = r"\b{name}\s*=\s*\["


def blank(text):
    def keep_newlines(m):
        return re.sub(r"[^\n]", " ", m.group(0))

    return STRIP.sub(keep_newlines, text)


def line_of(text, pos):
    return text.count("\n", 0, pos) + 1


def capture_list(text, open_bracket):
    """The text between `[` at open_bracket and its `]`."""
    depth = 0
    for i in range(open_bracket, len(text)):
        if text[i] == "[":
            depth += 1
        elif text[i] == "]":
            depth -= 1
            if depth == 0:
                return text[open_bracket + 1:i]
    return ""


def split_captures(captures):
    """The captures at the top level of the list, stripped."""
    out, depth, current = [], 0, []
    for ch in captures:
        if ch in "([{<":
            depth += 1
        elif ch in ")]}>":
            depth -= 1
        if ch == "," and depth == 0:
            out.append("".join(current).strip())
            current = []
        else:
            current.append(ch)
    if "".join(current).strip():
        out.append("".join(current).strip())
    return out


def refused(captures):
    """What in the capture list is refused, or None."""
    for capture in split_captures(captures):
        if capture == "&":
            return "captures everything by reference (`[&]`)"
        if capture.startswith("&"):
            return f"captures `{capture.split('=')[0].strip()}` by reference"
    return None


def first_argument(text, open_paren):
    """The position where the call's (first) argument starts, past white space."""
    i = open_paren + 1
    while i < len(text) and text[i].isspace():
        i += 1
    return i


def check(path, raw):
    text = blank(raw)
    found = []
    for m in POOL_CALL.finditer(text):
        open_paren = m.end() - 1
        start = first_argument(text, open_paren)
        what = f"runtime::{m.group('call')}" if m.group("call") else f"{m.group('pool')}().post"
        lambda_at = None
        if start < len(text) and text[start] == "[":
            lambda_at = start
        else:
            name = re.match(r"[A-Za-z_]\w*", text[start:])
            if not name:
                continue
            after = text[start + name.end():].lstrip()
            if not after.startswith(")"):
                continue  # an expression, not a plain name
            definitions = list(
                re.finditer(NAMED_LAMBDA.format(name=re.escape(name.group(0))), text[:start]))
            if not definitions:
                continue  # not a lambda of this file (a parameter, say)
            lambda_at = definitions[-1].end() - 1
        why = refused(capture_list(text, lambda_at))
        if why:
            found.append(f"{path}:{line_of(text, lambda_at)}: the job handed to {what} on line "
                         f"{line_of(text, m.start())} {why}: it runs on after a cancelled task's "
                         "frame is gone; capture by value or share ownership")
    return found


def sources(paths):
    for path in paths:
        if os.path.isfile(path):
            yield path
            continue
        for folder, dirs, files in os.walk(path):
            dirs.sort()
            for name in sorted(files):
                if name.endswith((".cpp", ".hpp", ".h", ".cc", ".ipp")):
                    yield os.path.join(folder, name)


def run(paths, root):
    problems = []
    for path in sources(paths):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        shown = os.path.relpath(path, root) if path.startswith(root) else path
        problems.extend(check(shown, text))
    return problems


# Each planted job, the line the report must name, and whether it is refused.
PLANTED = [
    ("""runtime::Task<int> a(std::vector<int> v) {
  auto job = [&v] { return sum(v); };
  co_return co_await runtime::compute(job);
}
""", 2, True),
    ("""runtime::Task<int> b(std::vector<int> v) {
  // [&v] in a comment, and "[&]" in a string, are no captures.
  auto job = [&] { return sum(v); };
  co_return co_await runtime::blocking(job);
}
""", 3, True),
    ("""void Owner::c(Rows& rows) {
  rt.compute_pool().post(
      [&rows, this] { work(rows); });
}
""", 3, True),
    ("""runtime::Task<int> d(std::vector<int> v) {
  auto job = [n = v.size(), &v] { return n + v.size(); };
  co_return co_await runtime::compute(job);
}
""", 2, True),
    ("""runtime::Task<int> e(std::vector<int> v) {
  auto shared = std::make_shared<const std::vector<int>>(std::move(v));
  auto job = [shared, this, self = shared_from_this(), copy = *this] { return sum(*shared); };
  auto other = [&shared] { return 0; };  // never handed to a pool
  co_return co_await runtime::compute(job) + other();
}
""", 0, False),
    ("""runtime::Task<int> f(Fn fn) {
  co_return co_await runtime::blocking(fn);  // not a lambda of this file
}
""", 0, False),
]


def self_test():
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        for i, (body, line, expect) in enumerate(PLANTED):
            path = os.path.join(folder, f"planted_{i}.cpp")
            with open(path, "w", encoding="utf-8") as f:
                f.write(body)
            problems = run([path], folder)
            wanted = f"planted_{i}.cpp:{line}:"
            ok = (len(problems) == 1 and problems[0].startswith(wanted)) if expect else not problems
            if not ok:
                failures += 1
                print(f"pool-captures self-test: planted job {i} "
                      f"{'not refused at ' + wanted if expect else 'refused'}: {problems}",
                      file=sys.stderr)
    if failures:
        return 1
    print("pool-captures self-test: every planted reference capture refused with its file and line")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    paths = argv[1:] or [os.path.join(root, "src")]
    problems = run(paths, root)
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"pool-captures: {len(problems)} pool job(s) capture by reference", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
