#!/usr/bin/env python3
"""Refuses TRY( and CO_TRY( inside a braced initialiser or a function-call argument list.

TRY is a statement expression that returns from the enclosing function. Returning from inside
`Group{std::move(origin), TRY(r.string())}` or `f(std::move(a), TRY(b))` skips the destruction
of what was already built or moved in, so the value leaks. The fix is always the same: read the
value into a local first, then build the object or make the call.

  try-placement.py [path ...]   files or folders (default: src/ of the tree)

The sources are tokenised (comments, literals and preprocessor lines dropped) and every bracket
is classed as it opens: a block or a control condition (if, while, for, switch, catch) is a safe
place for a TRY; a call's argument list or a braced initialiser is not; grouping parentheses,
subscripts and the operand of a cast are looked through to the bracket around them.
"""

import os
import re
import sys

TOKEN = re.compile(
    r"""
    (?P<newline>\n)
  | (?P<space>[ \t\r\f\v]+)
  | (?P<line_comment>//[^\n]*)
  | (?P<block_comment>/\*.*?\*/)
  | (?P<raw_string>(?:u8|[uUL])?R"(?P<delim>[^()\\\s]{0,16})\(.*?\)(?P=delim)")
  | (?P<string>(?:u8|[uUL])?"(?:[^"\\\n]|\\.)*")
  | (?P<char>(?:u8|[uUL])?'(?:[^'\\\n]|\\.)*')
  | (?P<number>\.?[0-9](?:[0-9A-Za-z_.']|[eEpP][+-])*)
  | (?P<word>[A-Za-z_][A-Za-z_0-9]*)
  | (?P<punct>->|::|.)
    """,
    re.VERBOSE | re.DOTALL,
)

CONTROL = {"if", "while", "for", "switch", "catch"}
# Words after which a parenthesis groups an expression rather than calling something.
NOT_CALLERS = {"return", "co_return", "co_yield", "co_await", "throw", "case", "else", "do",
               "and", "or", "not", "new", "delete"}
# Words after which a brace opens a body.
BODY_AFTER = {"else", "do", "try", "const", "noexcept", "override", "final", "mutable",
              "volatile"}
# Declarations whose braces hold a body, by their first word.
BODY_DECLARATIONS = {"namespace", "struct", "class", "union", "enum", "extern", "template"}
TRY_MACROS = {"TRY", "CO_TRY"}
CASTS = {"static_cast<...>", "const_cast<...>", "reinterpret_cast<...>", "dynamic_cast<...>"}


def tokens(text):
    """Yields (kind, text, line) for the significant tokens, preprocessor lines left out."""
    line = 1
    at_line_start = True
    in_directive = False
    pos = 0
    while pos < len(text):
        m = TOKEN.match(text, pos)
        pos = m.end()
        kind = m.lastgroup if m.lastgroup != "delim" else "raw_string"
        value = m.group(0)
        if kind == "newline":
            # A directive ends at a newline that no backslash continues.
            if in_directive and not (m.start() > 0 and text[m.start() - 1] == "\\"):
                in_directive = False
            line += 1
            at_line_start = True
            continue
        if kind in ("space", "line_comment", "block_comment"):
            line += value.count("\n")
            continue
        if at_line_start and value == "#":
            in_directive = True
        at_line_start = False
        newlines = value.count("\n")
        if not in_directive:
            yield kind, value, line
        line += newlines


def check(path, text):
    """Returns one message per misplaced TRY in the text."""
    found = []
    toks = list(tokens(text))
    # Each open bracket: (kind, name, index of its token). Kinds: block, control, call, init,
    # group (looked through).
    stack = []
    depth_of = []  # stack depth before each token

    def statement_tokens(i):
        """The tokens before i at its own depth, back to the start of its statement."""
        depth = len(stack)
        out = []
        j = i - 1
        while j >= 0:
            if depth_of[j] < depth:
                break
            if depth_of[j] == depth:
                value = toks[j][1]
                if value in (";", "{", "}"):
                    break
                out.append(value)
            j -= 1
        out.reverse()
        return out

    def classify_brace(i):
        prev = toks[i - 1][1] if i > 0 else ";"
        prev_kind = toks[i - 1][0] if i > 0 else "punct"
        if prev == "{":
            return stack[-1][0] if stack and stack[-1][0] in ("block", "init") else "block"
        if prev in (")", ";", "}", "]", ":") or prev in BODY_AFTER:
            return "block"
        if prev == "&":
            # A ref-qualified member function: `f() && {` or `f() const& {`.
            j = i - 1
            while j > 0 and toks[j][1] == "&":
                j -= 1
            if toks[j][1] in (")", "const"):
                return "block"
        if prev_kind in ("word", "string", "raw_string") or prev == ">":
            # A declaration's body or a trailing return type's body; otherwise `Type{...}`.
            words = statement_tokens(i)
            if words and words[0] in BODY_DECLARATIONS:
                return "block"
            if "->" in words:
                return "block"
        return "init"

    def template_name(close):
        """The name before the template arguments that end at token `close` (a `>`)."""
        level = 0
        j = close
        while j >= 0:
            value = toks[j][1]
            if value == ">":
                level += 1
            elif value == "<":
                level -= 1
                if level == 0:
                    return toks[j - 1][1] + "<...>" if j > 0 else ">"
            elif value in (";", "{", "}"):
                break
            j -= 1
        return ">"

    def classify_paren(i):
        if i == 0:
            return "group", ""
        kind, prev, _ = toks[i - 1]
        if prev in CONTROL:
            return "control", prev
        if prev == "constexpr" and i > 1 and toks[i - 2][1] == "if":
            return "control", "if"
        if kind == "word" and prev not in NOT_CALLERS:
            return "call", prev
        if prev == ">":
            name = template_name(i - 1)
            # A cast converts the one value it is given; it builds nothing that could leak.
            if name in CASTS:
                return "group", ""
            return "call", name
        if prev == ")":
            return "call", ")"
        return "group", ""

    for i, (kind, value, line) in enumerate(toks):
        depth_of.append(len(stack))
        if value == "(":
            paren_kind, name = classify_paren(i)
            stack.append((paren_kind, name, i))
        elif value == "[":
            stack.append(("group", "", i))
        elif value == "{":
            stack.append((classify_brace(i), "", i))
        elif value in (")", "]", "}"):
            if stack:
                stack.pop()
        elif kind == "word" and value in TRY_MACROS:
            if i + 1 < len(toks) and toks[i + 1][1] == "(":
                for frame_kind, name, _ in reversed(stack):
                    if frame_kind == "group":
                        continue
                    if frame_kind == "call":
                        found.append(f"{path}:{line}: {value}( inside the argument list of "
                                     f"`{name}(`: read it into a local first")
                    elif frame_kind == "init":
                        found.append(f"{path}:{line}: {value}( inside a braced initialiser: "
                                     "read it into a local first")
                    break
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


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    paths = argv[1:] or [os.path.join(root, "src")]
    problems = []
    for path in sources(paths):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        shown = os.path.relpath(path, root) if path.startswith(root) else path
        problems.extend(check(shown, text))
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"try-placement: {len(problems)} TRY/CO_TRY inside an initialiser or an argument "
              "list (a return from there leaks what was already built)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
