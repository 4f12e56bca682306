#!/usr/bin/env python3
"""The rooms' layering, against every spelling: no #include reaches out
with "..", the codec's internal and test-door headers are included only
where they belong, and only the codec's objects call into libcrypto.

usage: layering.py SOURCE_ROOT PROGRAM -- LIBRARY...   (every room but fernet's)
"""
import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]*)[">]', re.M)
SOURCES = (".cpp", ".hpp", ".h", ".cc", ".in")
# Where each restricted header may be included from (path prefixes).
ALLOWED = {
    "fernet/internal.hpp": ("fernet/",),
    "fernet/testing.hpp": ("fernet/testing.cpp", "tests/", "fuzz/", "bench/"),
}
CRYPTO = re.compile(r"^_?(EVP_|HMAC|RAND_|OSSL_)")


def tracked(root):
    out = subprocess.run(["git", "-C", root, "ls-files"], capture_output=True, text=True)
    if out.returncode == 0 and out.stdout:
        return out.stdout.split()
    files = []
    for d, _, names in os.walk(root):
        if "/build" in d or "/.git" in d:
            continue
        files += [os.path.relpath(os.path.join(d, n), root) for n in names]
    return files


def main():
    root, program = sys.argv[1], sys.argv[2]
    libraries = sys.argv[sys.argv.index("--") + 1:]
    faults = []
    for path in tracked(root):
        if not path.endswith(SOURCES) or path.startswith("tests/compile_fail/"):
            continue
        with open(os.path.join(root, path), errors="replace") as f:
            text = f.read()
        for name in INCLUDE.findall(text):
            if ".." in name.split("/"):
                faults.append('%s includes "%s": a room is reached by its name, never by ".."' % (path, name))
            if name in ALLOWED and not path.startswith(ALLOWED[name]):
                faults.append('%s includes "%s", which is only for %s' % (path, name, ", ".join(ALLOWED[name])))
    for lib in libraries:
        nm = subprocess.run(["nm", "-u", "-A", lib], capture_output=True, text=True, check=True)
        for line in nm.stdout.splitlines():
            symbol = line.split()[-1]
            if CRYPTO.match(symbol):
                faults.append("%s calls libcrypto (%s): only the codec may" % (line.split()[0].rstrip(":"), symbol))
    nm = subprocess.run(["nm", "-C", program], capture_output=True, text=True, check=True)
    for line in nm.stdout.splitlines():
        if "fernet::testing::" in line and "on_release" not in line:
            faults.append("the program holds a test door: %s" % line.split(None, 2)[-1])
    for fault in faults:
        print(fault, file=sys.stderr)
    print("%d fault(s)" % len(faults))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
