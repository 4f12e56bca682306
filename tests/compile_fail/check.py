#!/usr/bin/env python3
"""Code that the codec's types must refuse: each case here builds as it
stands and fails to build with FERNLOCK_BREAK defined, for the reason its
first line names (`// expect: REGEX`, matched against the compiler's
messages), so that a case cannot pass by failing for another reason.

usage: check.py CXX 'FLAGS' INCLUDE_DIR... -- CASE.cpp...
"""
import re
import subprocess
import sys


def main():
    args = sys.argv[1:]
    cxx, flags = args[0], args[1].split()
    split = args.index("--")
    includes = ["-I" + d for d in args[2:split] if d]
    cases = args[split + 1:]
    failed = []
    for case in cases:
        with open(case) as f:
            first = f.readline()
        m = re.match(r"// expect: (.*)", first)
        if not m:
            failed.append("%s: no '// expect:' line" % case)
            continue
        base = [cxx, *flags, "-std=c++20", "-fsyntax-only", *includes, case]
        good = subprocess.run(base, capture_output=True, text=True)
        if good.returncode != 0:
            failed.append("%s: does not build as it stands:\n%s" % (case, good.stderr))
            continue
        bad = subprocess.run(base + ["-DFERNLOCK_BREAK"], capture_output=True, text=True)
        if bad.returncode == 0:
            failed.append("%s: built with FERNLOCK_BREAK: the types let it through" % case)
        elif not re.search(m.group(1), bad.stderr):
            failed.append("%s: failed, but not for /%s/:\n%s" % (case, m.group(1), bad.stderr))
        else:
            print("refused as it should be: %s" % case)
    for f in failed:
        print("FAIL " + f, file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
