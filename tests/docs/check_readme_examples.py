#!/usr/bin/python3
"""Keeps the README's C examples correct.

Every ```c block of the README whose first line is the marker /* readme-example: NAME */ is a
complete program: it is written to NAME.c, compiled as C99 with -Wall -Wextra -Werror -pedantic
against the public header and linked against the built library. The programs are not run (they
would need the services). ```c blocks without the marker are fragments and are left alone.

Before the examples, the harness proves it can tell: a probe that names a function or a record
field the header lacks, or a function the library does not export, must fail to build, for that
reason, while the same probe naming a real one builds.

Usage: check_readme_examples.py --readme README.md --include DIR --library LIBFILE --cc CC --work DIR
Exit status 0 when every example and every probe behaved; 1 otherwise.
"""
import argparse
import os
import re
import subprocess
import sys

MARKER = re.compile(r"^/\* readme-example: ([a-z][a-z0-9_]*) \*/$")
FENCE_OPEN_C = re.compile(r"^```c\s*$")
FENCE_CLOSE = re.compile(r"^```\s*$")
C_FLAGS = ["-std=c99", "-Wall", "-Wextra", "-Werror", "-pedantic"]


class ReadmeError(Exception):
    pass


def c_blocks(readme_text):
    """(line number of the opening fence, block text) of each ```c block."""
    blocks, current, start = [], None, 0
    for number, line in enumerate(readme_text.splitlines(), 1):
        if current is None:
            if FENCE_OPEN_C.match(line):
                current, start = [], number
        elif FENCE_CLOSE.match(line):
            blocks.append((start, "\n".join(current) + "\n"))
            current = None
        else:
            current.append(line)
    if current is not None:
        raise ReadmeError(f"line {start}: a ```c block is never closed")
    return blocks


def marked_examples(readme_text):
    """{name: (line, source)} of the marked blocks. A marker that is malformed, a name used
    twice, or no marked block at all is an error: each would let an example go unchecked."""
    examples = {}
    for line, text in c_blocks(readme_text):
        first = text.split("\n", 1)[0].strip()
        match = MARKER.match(first)
        if not match:
            if "readme-example" in first:
                raise ReadmeError(f"line {line}: malformed marker {first!r}; "
                                  "expected /* readme-example: NAME */")
            continue
        name = match.group(1)
        if name in examples:
            raise ReadmeError(f"line {line}: example name {name!r} is used twice")
        examples[name] = (line, text)
    if not examples:
        raise ReadmeError("no ```c block starts with /* readme-example: NAME */")
    return examples


def build(args, name, source):
    """Writes source to NAME.c and builds NAME; (ok, compiler output)."""
    path = os.path.join(args.work, name + ".c")
    with open(path, "w", encoding="utf-8") as out:
        out.write(source)
    libdir = os.path.dirname(os.path.abspath(args.library))
    command = [args.cc] + C_FLAGS + ["-I", args.include, "-o", os.path.join(args.work, name), path,
                                     args.library, "-Wl,-rpath-link," + libdir, "-pthread"]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return done.returncode == 0, done.stdout


PROBE_TEMPLATE = """#include <varIrUZU.h>
{declaration}
int main(void) {{
    LuRtcFrameHeader hdr = {{0, 0, 0, 0, 0, 0}};
    {statement}
    return (int)hdr.length;
}}
"""

# (what a probe names, declaration, the statement with a real name, the statement with a
# missing one, the text the build failure must show)
PROBES = [
    ("a function the header lacks", "",
     "(void)LuRtcGetVersion();", "(void)LuRtcNoSuchCall();", "LuRtcNoSuchCall"),
    ("a record field the header lacks", "",
     "hdr.app_value = 1;", "hdr.no_such_field = 1;", "no_such_field"),
    ("a function the library does not export", "int LuRtcNotExported(void);",
     "(void)LuRtcGetErrorStr(0);", "(void)LuRtcNotExported();", "LuRtcNotExported"),
]


def check_harness(args):
    failures = []
    for index, (what, declaration, real, missing, shown) in enumerate(PROBES):
        ok, output = build(args, f"probe{index}_real",
                           PROBE_TEMPLATE.format(declaration=declaration, statement=real))
        if not ok:
            failures.append(f"probe with a real name instead of {what} does not build:\n{output}")
            continue
        ok, output = build(args, f"probe{index}_missing",
                           PROBE_TEMPLATE.format(declaration=declaration, statement=missing))
        if ok:
            failures.append(f"probe naming {what} builds: the check would miss it")
        elif shown not in output:
            failures.append(f"probe naming {what} fails without naming {shown}:\n{output}")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    for flag in ("--readme", "--include", "--library", "--cc", "--work"):
        parser.add_argument(flag, required=True)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)

    failures = check_harness(args)
    try:
        with open(args.readme, encoding="utf-8") as readme:
            examples = marked_examples(readme.read())
    except ReadmeError as error:
        failures.append(f"{args.readme}: {error}")
        examples = {}
    for name, (line, source) in examples.items():
        ok, output = build(args, name, source)
        print(f"{'ok' if ok else 'FAILED'}: readme-example {name} (README line {line})")
        if not ok:
            failures.append(f"readme-example {name} (README line {line}) does not build:\n{output}")
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
