#!/usr/bin/env python3
"""Runs a command as a subreaper (Linux's PR_SET_CHILD_SUBREAPER) and fails
when it ends if anything it started is still running: a test that leaves a
process behind (a `sleep` in a terminal it killed, a server it did not stop)
fills a machine that is kept, one run after another.

Usage: reap.py COMMAND [ARG...]. Exits with the command's status, or 1 if
it passed but left processes, which are listed and then killed."""

import ctypes
import os
import signal
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
# What may still be ending when the command does (a tmux server told to
# stop): only a bound on that, not a time anything is expected to take.
SETTLE_SECONDS = 10


def children():
    """The live processes whose parent is this one (orphans come here)."""
    me = os.getpid()
    found = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) != me or fields[0] == "Z":
                continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                found[int(entry)] = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except (OSError, IndexError, ValueError):
            continue
    return found


def reap_all():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def main():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("reap.py: cannot become a subreaper: %s" % os.strerror(ctypes.get_errno()))
    command = os.posix_spawnp(sys.argv[1], sys.argv[1:], os.environ)
    # Ctrl-C reaches the command, in this process group; this waits for it.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    while True:
        pid, status = os.waitpid(-1, 0)  # reaps the orphans as they end too
        if pid == command:
            code = os.waitstatus_to_exitcode(status)
            break
    deadline = time.monotonic() + SETTLE_SECONDS
    while True:
        reap_all()
        left = children()
        if not left or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    if not left:
        sys.exit(code if code >= 0 else 128 - code)
    print("reap.py: %d process(es) started by the tests were still running:" % len(left), file=sys.stderr)
    for pid, cmdline in sorted(left.items()):
        print("  %d %s" % (pid, cmdline), file=sys.stderr)
    # Killed, and whatever they had started in turn, which comes here next.
    for _ in range(20):
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.1)
        reap_all()
        left = children()
        if not left:
            break
    sys.exit(code if code != 0 else 1)


if __name__ == "__main__":
    main()
