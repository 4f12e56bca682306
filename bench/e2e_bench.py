#!/usr/bin/env python3
"""End-to-end benchmark: fernlock's menu against the machine's limits and an
independent Fernet implementation, in one run.

    python3 bench/e2e_bench.py [--bin build-bench/fernlock] [--size-mib 1024] [--runs 5]

Measures, on files in the page cache (on /dev/shm where there is one):
- the single-core limits: `openssl speed -evp aes-128-cbc` and `-evp sha256`;
- fernlock encrypting and decrypting a --size-mib file through its menu
  (median wall time of --runs runs after one warm-up, process start
  included; the output is
  removed before each run, so every run writes a new file, as a first
  encryption does);
- python3-cryptography's Fernet, the independent implementation, and
  fernlock on the same --peer-size-mib file;
- peak resident memory of fernlock for a 16 MiB file and a 4 GiB sparse file;
- a 1 KiB round trip against the program's bare start and quit.
Then prints each ratio against its target. Linux and macOS; needs openssl and
python3 with the cryptography package, and /usr/bin/time (Debian: package time).
"""

import argparse
import filecmp
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20


# On Linux a child's peak memory (ru_maxrss) counts the parent's memory at
# the moment of the fork, so the peak is taken by /usr/bin/time, a small
# process whose own child is clean.
TIME_ARGS = ["/usr/bin/time", "-l"] if sys.platform == "darwin" else ["/usr/bin/time", "-f", "maxrss_kib=%M"]


def parse_peak(stderr):
    if sys.platform == "darwin":
        return int(re.search(rb"(\d+)\s+maximum resident set size", stderr).group(1))
    return int(re.search(rb"maxrss_kib=(\d+)", stderr).group(1)) * 1024


def run_measured(cmd, stdin_bytes=b"", cwd=None):
    """Runs cmd; returns (wall seconds, peak RSS in bytes, stdout)."""
    with tempfile.TemporaryFile() as stdin, tempfile.TemporaryFile() as stdout, \
            tempfile.TemporaryFile() as stderr:
        stdin.write(stdin_bytes)
        stdin.seek(0)
        start = time.perf_counter()
        proc = subprocess.run(TIME_ARGS + list(cmd), stdin=stdin, stdout=stdout, stderr=stderr, cwd=cwd)
        wall = time.perf_counter() - start
        stdout.seek(0)
        stderr.seek(0)
        out, err = stdout.read(), stderr.read()
    if proc.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), err.decode(errors="replace")))
    return wall, parse_peak(err), out


def openssl_speed(algorithm):
    """Bytes per second on 16 KiB blocks, one core."""
    out = subprocess.run(["openssl", "speed", "-evp", algorithm, "-bytes", "16384", "-seconds", "3"],
                         capture_output=True, text=True, check=True).stdout
    line = [l for l in out.splitlines() if l.lower().startswith(algorithm.lower())][-1]
    return float(line.split()[-1].rstrip("k")) * 1000


def median_runs(runs, action):
    action()  # a warm-up run, not counted
    results = [action() for _ in range(runs)]
    if os.environ.get("BENCH_VERBOSE"):
        print("  runs:", " ".join("%.3f" % r[0] for r in results))
    return statistics.median(r[0] for r in results), max(r[1] for r in results)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(here, "..", "build-bench", "fernlock"))
    # Larger files measure the hypervisor as much as the program on small
    # virtual machines: the first touch of fresh memory by tmpfs is slow there.
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--peer-size-mib", type=int, default=256)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--peer-runs", type=int, default=3)
    parser.add_argument("--python", default=sys.executable, help="a python3 with cryptography")
    parser.add_argument("--skip-sparse", action="store_true", help="skip the 4 GiB memory run")
    args = parser.parse_args()
    fernlock = os.path.abspath(args.bin)
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    work = tempfile.mkdtemp(prefix="fernlock-bench-", dir=base)
    disk = tempfile.mkdtemp(prefix="fernlock-bench-disk-", dir=os.path.dirname(fernlock))
    try:
        size = args.size_mib * MIB
        for name, mib in (("big", args.size_mib), ("peer", args.peer_size_mib)):
            with open(os.path.join(work, name), "wb") as f:
                for _ in range(mib):
                    f.write(os.urandom(MIB))
        _, _, out = run_measured([fernlock], b"1\n4\n", cwd=work)
        key_name = re.search(rb"Key saved to file: (\S+)", out).group(1).decode()
        shutil.copy(os.path.join(work, key_name), os.path.join(disk, key_name))

        print("machine: %s, %d cores" % (os.uname().machine, os.cpu_count()))
        aes = openssl_speed("aes-128-cbc")
        sha = openssl_speed("sha256")
        print("openssl speed, one core: AES-128-CBC encrypt %.2f GB/s, SHA-256 %.2f GB/s" % (aes / 1e9, sha / 1e9))

        def encrypt(name="big"):
            try:
                os.remove(os.path.join(work, name + ".encrypted"))
            except FileNotFoundError:
                pass
            return run_measured([fernlock], ("2\n%s\n%s\n4\n" % (key_name, name)).encode(), cwd=work)[:2]

        def decrypt():
            try:
                os.remove(os.path.join(work, "big.encrypted.clear"))
            except FileNotFoundError:
                pass
            return run_measured([fernlock], ("3\n%s\nbig.encrypted\n4\n" % key_name).encode(), cwd=work)[:2]

        enc_time, enc_rss = median_runs(args.runs, encrypt)
        dec_time, dec_rss = median_runs(args.runs, decrypt)
        # Compared in small pieces: a child's peak memory can include this
        # process's own at the moment it was started.
        if not filecmp.cmp(os.path.join(work, "big"), os.path.join(work, "big.encrypted.clear"), shallow=False):
            sys.exit("round trip mismatch")
        enc_rate, dec_rate = size / enc_time, size / dec_time
        print("fernlock, %d MiB, median of %d: encrypt %.3f s (%.2f GB/s, %.1f MiB peak), "
              "decrypt %.3f s (%.2f GB/s, %.1f MiB peak)" % (
                  args.size_mib, args.runs, enc_time, enc_rate / 1e9, enc_rss / MIB,
                  dec_time, dec_rate / 1e9, dec_rss / MIB))

        peer_code = ("import sys; from cryptography.fernet import Fernet; "
                     "f = Fernet(open(sys.argv[1], 'rb').read()); "
                     "open(sys.argv[2] + '.peer', 'wb').write(f.encrypt(open(sys.argv[2], 'rb').read()))")
        for name in ("big", "big.encrypted", "big.encrypted.clear"):
            os.remove(os.path.join(work, name))
        peer_size = args.peer_size_mib * MIB
        peer_time, peer_rss = median_runs(
            args.peer_runs, lambda: run_measured([args.python, "-c", peer_code, key_name, "peer"], cwd=work)[:2])
        os.remove(os.path.join(work, "peer.peer"))
        ours_time, ours_rss = median_runs(args.runs, lambda: encrypt("peer"))
        print("%d MiB: python3-cryptography Fernet encrypts in %.3f s (%.3f GB/s, %.1f MiB peak), "
              "fernlock in %.3f s (%.1f MiB peak)" % (
                  args.peer_size_mib, peer_time, peer_size / peer_time / 1e9, peer_rss / MIB,
                  ours_time, ours_rss / MIB))

        def peak_for(name, make):
            make(os.path.join(disk, name))
            _, rss, _ = run_measured([fernlock], ("2\n%s\n%s\n4\n" % (key_name, name)).encode(), cwd=disk)
            os.remove(os.path.join(disk, name + ".encrypted"))
            return rss

        small_rss = peak_for("f16m", lambda p: open(p, "wb").write(os.urandom(16 * MIB)))
        line = "peak memory: 16 MiB file %.1f MiB" % (small_rss / MIB)
        sparse_rss = None
        if not args.skip_sparse:
            sparse_rss = peak_for("f4g", lambda p: os.truncate(open(p, "wb").name, 4 << 30) or None)
            line += ", 4 GiB sparse file %.1f MiB" % (sparse_rss / MIB)
        print(line)

        with open(os.path.join(work, "small"), "wb") as f:
            f.write(os.urandom(1024))
        start_time, _ = median_runs(args.runs, lambda: run_measured([fernlock], b"4\n", cwd=work)[:2])
        small_time, _ = median_runs(args.runs, lambda: run_measured(
            [fernlock], ("2\n%s\nsmall\n3\n%s\nsmall.encrypted\n4\n" % (key_name, key_name)).encode(),
            cwd=work)[:2])
        print("1 KiB round trip %.1f ms, bare start and quit %.1f ms" % (small_time * 1e3, start_time * 1e3))

        print()
        print("%-52s %10s %10s  %s" % ("target", "measured", "needed", ""))
        rows = [
            ("encrypt throughput / AES-128-CBC speed", enc_rate / aes, 0.6, True),
            ("decrypt throughput / SHA-256 speed", dec_rate / sha, 0.6, True),
            ("peak memory, MiB (largest run)", max(enc_rss, dec_rss, small_rss, sparse_rss or 0) / MIB, 32, False),
            ("speed-up over python3-cryptography", peer_time / ours_time, 20, True),
            ("memory saving over python3-cryptography", peer_rss / ours_rss, 20, True),
        ]
        if sparse_rss:
            rows.append(("4 GiB minus 16 MiB peak memory, MiB", (sparse_rss - small_rss) / MIB, 4, False))
        rows.append(("1 KiB round trip / bare start", small_time / start_time, 3, False))
        for name, value, target, at_least in rows:
            ok = value >= target if at_least else value <= target
            print("%-52s %10.2f %9s%s  %s" % (name, value, ">=" if at_least else "<=", target,
                                              "ok" if ok else "MISSED"))
    finally:
        shutil.rmtree(work, True)
        shutil.rmtree(disk, True)


if __name__ == "__main__":
    main()
