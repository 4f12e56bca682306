#!/usr/bin/env python3
"""End-to-end benchmark: fernlock's menu against the machine's limits and an
independent Fernet implementation, in one run. Prints its results as the
Markdown table that CONTRIBUTING.md shows.

    python3 bench/e2e_bench.py [--bin build-bench/fernlock] [--size-mib 256] [--runs 7]

Measures, on files in the page cache (on /dev/shm where there is one):
- the single-core limits: `openssl speed -evp aes-128-cbc` and `-evp sha256`;
- fernlock encrypting and decrypting a --size-mib file through its menu
  (median wall time of --runs runs after one warm-up, process start
  included; the output is removed before each run, so every run writes a
  new file, as a first encryption does);
- how long each stage kept its thread busy (a build with
  -DFERNLOCK_STAGE_TIMES=ON prints it), from which the time on a machine
  with more cores follows: the busiest thread sets the pace;
- peak resident memory for a 16 MiB file and a 4 GiB sparse file;
- a 1 KiB encrypt-and-decrypt session against the program's bare start and quit;
- python3-cryptography's Fernet, the independent implementation, on the
  same kind of file (reported, not a target: it depends on how dear the
  machine's page faults are);
- age, the tool a person would pick instead of fernlock, encrypting to an
  X25519 recipient and decrypting the same --size-mib file, time and peak
  memory as ratios to fernlock's in the same run (skipped, with the reason,
  where `age` is not installed: Debian and Homebrew package age).

Needs openssl, /usr/bin/time (Debian: package time), a python3 with the
cryptography package (--python), about 1.2 GiB free in the page-cache
directory and 5.4 GiB free beside the binary (for the 4 GiB run; --skip-sparse
does without). Linux and macOS.
"""

import argparse
import filecmp
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
GIB = 1 << 30

# On Linux a child's peak memory (ru_maxrss) counts the parent's memory at
# the moment of the fork, so the peak is taken by /usr/bin/time, a small
# process whose own child is clean.
TIME_ARGS = ["/usr/bin/time", "-l"] if sys.platform == "darwin" else ["/usr/bin/time", "-f", "maxrss_kib=%M"]
STAGE_LINE = re.compile(rb"^stage-times (\S+) (.*)$", re.M)


def parse_peak(stderr):
    if sys.platform == "darwin":
        return int(re.search(rb"(\d+)\s+maximum resident set size", stderr).group(1))
    return int(re.search(rb"maxrss_kib=(\d+)", stderr).group(1)) * 1024


def parse_stages(stderr):
    """{operation: {stage: seconds}} from the stage-times lines."""
    found = {}
    for name, fields in STAGE_LINE.findall(stderr):
        found[name.decode()] = {k.decode(): float(v) for k, v in re.findall(rb"(\S+)=([\d.]+)", fields)}
    return found


def run_measured(cmd, stdin_bytes=b"", cwd=None):
    """Runs cmd; returns (wall seconds, peak RSS in bytes, stage times, stdout)."""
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
    return wall, parse_peak(err), parse_stages(err), out


def openssl_speed(algorithm):
    """Bytes per second on 16 KiB blocks, one core."""
    out = subprocess.run(["openssl", "speed", "-evp", algorithm, "-bytes", "16384", "-seconds", "3"],
                         capture_output=True, text=True, check=True).stdout
    line = [l for l in out.splitlines() if l.lower().startswith(algorithm.lower())][-1]
    return float(line.split()[-1].rstrip("k")) * 1000


def median_runs(runs, action):
    """Median wall time, largest peak, and the median of each stage time."""
    action()  # a warm-up run, not counted
    results = [action() for _ in range(runs)]
    stages = {}
    for op in results[0][2]:
        stages[op] = {k: statistics.median(r[2][op][k] for r in results) for k in results[0][2][op]}
    return statistics.median(r[0] for r in results), max(r[1] for r in results), stages


def cpu_model():
    if sys.platform == "darwin":
        return subprocess.run(["sysctl", "-n", "machdep.cpu.brand_string"], capture_output=True,
                              text=True).stdout.strip()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name") or line.startswith("Model"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown processor"


def check_needs(args, work, disk):
    problems = []
    if shutil.which("openssl") is None:
        problems.append("openssl (Debian: apt-get install openssl)")
    if not os.access("/usr/bin/time", os.X_OK):
        problems.append("/usr/bin/time (Debian: apt-get install time)")
    if subprocess.run([args.python, "-c", "import cryptography.fernet"], capture_output=True).returncode != 0:
        problems.append("a python3 with cryptography for --python (Debian: apt-get install python3-cryptography, "
                        "then --python /usr/bin/python3)")
    if not os.access(args.bin, os.X_OK):
        problems.append("the program at %s (see CONTRIBUTING.md for the benchmark build)" % args.bin)
    need_work = (4 * args.size_mib + args.size_mib * 4 // 3 + args.peer_size_mib * 7 // 3 + 64) * MIB
    if shutil.disk_usage(work).free < need_work:
        problems.append("%.1f GiB free in %s" % (need_work / GIB, work))
    if not args.skip_sparse and shutil.disk_usage(disk).free < 5.4 * GIB:
        problems.append("5.4 GiB free in %s for the 4 GiB run (or --skip-sparse)" % disk)
    if problems:
        sys.exit("The benchmark needs:\n  " + "\n  ".join(problems))


def measure_age(runs, work):
    """age on the same file: median time and largest peak, each way."""
    version = subprocess.run(["age", "--version"], capture_output=True, text=True).stdout.strip()
    identity = os.path.join(work, "age-identity")
    subprocess.run(["age-keygen", "-o", identity], capture_output=True, check=True)
    with open(identity) as f:
        recipient = re.search(r"public key: (age1\w+)", f.read()).group(1)
    big, sealed, opened = (os.path.join(work, n) for n in ("big", "big.age", "big.age.out"))

    def encrypt():
        if os.path.exists(sealed):
            os.remove(sealed)
        return run_measured(["age", "-r", recipient, "-o", sealed, big])[:3]

    def decrypt():
        if os.path.exists(opened):
            os.remove(opened)
        return run_measured(["age", "-d", "-i", identity, "-o", opened, sealed])[:3]

    enc = median_runs(runs, encrypt)
    dec = median_runs(runs, decrypt)
    if not filecmp.cmp(big, opened, shallow=False):
        sys.exit("age's round trip mismatch")
    for name in (sealed, opened):
        os.remove(name)
    return {"version": "age " + version, "encrypt": enc[:2], "decrypt": dec[:2]}


def stage_row(stages, keys):
    return ", ".join("%s %.3f" % (k, stages[k]) for k in keys if k in stages)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(here, "..", "build-bench", "fernlock"))
    # Larger files measure the hypervisor as much as the program on small
    # virtual machines: the first touch of fresh memory by tmpfs is slow there.
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--peer-size-mib", type=int, default=256)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--peer-runs", type=int, default=3)
    parser.add_argument("--python", default=sys.executable, help="a python3 with cryptography")
    parser.add_argument("--skip-sparse", action="store_true", help="skip the 4 GiB memory run")
    args = parser.parse_args()
    args.bin = os.path.abspath(args.bin)
    fernlock = args.bin
    base = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()
    disk_base = os.path.dirname(fernlock)
    check_needs(args, base, disk_base)
    work = tempfile.mkdtemp(prefix="fernlock-bench-", dir=base)
    disk = tempfile.mkdtemp(prefix="fernlock-bench-disk-", dir=disk_base)
    rows = []

    def row(what, measured, target="", verdict=""):
        rows.append((what, measured, target, verdict))

    def judged(ok):
        return "met" if ok else "**missed**"

    try:
        size = args.size_mib * MIB
        for name, mib in (("big", args.size_mib), ("peer", args.peer_size_mib)):
            with open(os.path.join(work, name), "wb") as f:
                for _ in range(mib):
                    f.write(os.urandom(MIB))
        out = run_measured([fernlock], b"1\n4\n", cwd=work)[3]
        key_name = re.search(rb"Key saved to file: (\S+)", out).group(1).decode()
        shutil.copy(os.path.join(work, key_name), os.path.join(disk, key_name))

        aes = openssl_speed("aes-128-cbc")
        sha = openssl_speed("sha256")

        def fresh(path):
            try:
                os.remove(path)
            except FileNotFoundError:
                pass

        def encrypt(name="big"):
            fresh(os.path.join(work, name + ".encrypted"))
            return run_measured([fernlock], ("2\n%s\n%s\n4\n" % (key_name, name)).encode(), cwd=work)[:3]

        def decrypt():
            fresh(os.path.join(work, "big.encrypted.clear"))
            return run_measured([fernlock], ("3\n%s\nbig.encrypted\n4\n" % key_name).encode(), cwd=work)[:3]

        enc_time, enc_rss, enc_stages = median_runs(args.runs, encrypt)
        dec_time, dec_rss, dec_stages = median_runs(args.runs, decrypt)
        if not filecmp.cmp(os.path.join(work, "big"), os.path.join(work, "big.encrypted.clear"), shallow=False):
            sys.exit("round trip mismatch")
        enc_rate, dec_rate = size / enc_time, size / dec_time
        age = measure_age(args.runs, work) if shutil.which("age") and shutil.which("age-keygen") else None

        peer_code = ("import sys; from cryptography.fernet import Fernet; "
                     "f = Fernet(open(sys.argv[1], 'rb').read()); "
                     "open(sys.argv[2] + '.peer', 'wb').write(f.encrypt(open(sys.argv[2], 'rb').read()))")
        for name in ("big", "big.encrypted", "big.encrypted.clear"):
            os.remove(os.path.join(work, name))
        peer_time, peer_rss, _ = median_runs(
            args.peer_runs, lambda: run_measured([args.python, "-c", peer_code, key_name, "peer"], cwd=work)[:3])
        os.remove(os.path.join(work, "peer.peer"))
        ours_time, ours_rss, _ = median_runs(args.runs, lambda: encrypt("peer"))

        def peak_for(name, make):
            make(os.path.join(disk, name))
            rss = run_measured([fernlock], ("2\n%s\n%s\n4\n" % (key_name, name)).encode(), cwd=disk)[1]
            os.remove(os.path.join(disk, name + ".encrypted"))
            os.remove(os.path.join(disk, name))
            return rss

        small_rss = peak_for("f16m", lambda p: open(p, "wb").write(os.urandom(16 * MIB)))
        sparse_rss = None
        if not args.skip_sparse:
            sparse_rss = peak_for("f4g", lambda p: os.truncate(open(p, "wb").name, 4 << 30) or None)

        with open(os.path.join(work, "small"), "wb") as f:
            f.write(os.urandom(1024))
        start_time = median_runs(args.runs, lambda: run_measured([fernlock], b"4\n", cwd=work)[:3])[0]
        small_time = median_runs(args.runs, lambda: run_measured(
            [fernlock], ("2\n%s\nsmall\n3\n%s\nsmall.encrypted\n4\n" % (key_name, key_name)).encode(),
            cwd=work)[:3])[0]

        row("single-core AES-128-CBC encryption (`openssl speed`)", "%.2f GB/s" % (aes / 1e9))
        row("single-core SHA-256 (`openssl speed`)", "%.2f GB/s" % (sha / 1e9))
        row("encryption, %d MiB" % args.size_mib,
            "%.3f s, %.2f GB/s = **%.2f x** AES-128-CBC" % (enc_time, enc_rate / 1e9, enc_rate / aes),
            ">= 0.5 x", judged(enc_rate / aes >= 0.5))
        row("decryption, %d MiB, whole token verified before any plaintext is written" % args.size_mib,
            "%.3f s, %.2f GB/s = **%.2f x** SHA-256" % (dec_time, dec_rate / 1e9, dec_rate / sha),
            ">= 0.45 x", judged(dec_rate / sha >= 0.45))
        enc = enc_stages.get("encrypt")
        if enc:
            row("encryption, busy seconds per stage", stage_row(enc, ["read", "aes", "mac", "encode", "write"]))
            # Three cores: read+AES on one thread, the MAC on a second,
            # encoding and writing on a third. Four or more: reading on a
            # fourth, and the AES chain alone on the first.
            three = max(enc["read"] + enc["aes"], enc["mac"], enc["encode"] + enc["write"])
            row("encryption on three cores (the busiest of its three threads)",
                "%.3f s = %.2f x AES-128-CBC (read + AES: %.3f s)" % (
                    three, size / three / aes, enc["read"] + enc["aes"]), "reported")
            four = max(enc["read"], enc["aes"], enc["mac"], enc["encode"] + enc["write"])
            row("encryption on four or more cores, as on every Mac (the busiest of its four threads)",
                "%.3f s = %.2f x AES-128-CBC (AES alone: %.3f s)" % (four, size / four / aes, enc["aes"]),
                "the AES chain alone", judged(four == enc["aes"]))
        for op, label in (("decrypt-verify", "first read, verifying"), ("decrypt-write", "second read, writing")):
            if op in dec_stages:
                row("decryption, %s: busy seconds per stage" % label,
                    stage_row(dec_stages[op], ["read", "decode", "mac", "aes", "write"]))
        peak = max(enc_rss, dec_rss, small_rss, sparse_rss or 0)
        if sparse_rss:
            row("peak memory, 16 MiB and 4 GiB files", "%.1f and %.1f MiB (largest of all runs %.1f MiB)" % (
                small_rss / MIB, sparse_rss / MIB, peak / MIB), "<= 32 MiB, flat",
                judged(peak <= 32 * MIB and sparse_rss - small_rss <= 4 * MIB))
        else:
            row("peak memory, 16 MiB file", "%.1f MiB (largest of all runs %.1f MiB)" % (small_rss / MIB, peak / MIB),
                "<= 32 MiB", judged(peak <= 32 * MIB))
        row("1 KiB encrypt-and-decrypt session", "%.1f ms = %.2f x a bare start and quit (%.1f ms)" % (
            small_time * 1e3, small_time / start_time, start_time * 1e3), "<= 3 x", judged(small_time / start_time <= 3))
        if age:
            for what, (t, rss), (ours_t, ours_m) in (("encryption", age["encrypt"], (enc_time, enc_rss)),
                                                     ("decryption", age["decrypt"], (dec_time, dec_rss))):
                row("%s (X25519 recipient), %s, %d MiB" % (age["version"], what, args.size_mib),
                    "%.3f s, %.1f MiB: fernlock (%.3f s, %.1f MiB) takes **%.2f x** its time, %.1f x its memory" % (
                        t, rss / MIB, ours_t, ours_m / MIB, ours_t / t, ours_m / rss), "reported")
        else:
            row("age, encryption and decryption", "skipped: `age` and `age-keygen` are not installed "
                "(Debian and Homebrew: package age)", "reported")
        row("python3-cryptography Fernet encrypting %d MiB" % args.peer_size_mib,
            "%.2f s, %.0f MiB: fernlock (%.3f s, %.1f MiB) %.1f x faster, %.0f x less memory" % (
                peer_time, peer_rss / MIB, ours_time, ours_rss / MIB, peer_time / ours_time, peer_rss / ours_rss),
            "reported")

        print("Machine: %s, %s, %d cores online; %s %s; %s. Files in %s, median of %d runs after a warm-up, "
              "whole process. `python3 bench/e2e_bench.py --runs %d`%s, %s." % (
                  cpu_model(), platform.machine(), os.cpu_count(), platform.system(), platform.release(),
                  subprocess.run(["openssl", "version"], capture_output=True, text=True).stdout.strip(),
                  base, args.runs, args.runs, " --skip-sparse" if args.skip_sparse else "",
                  time.strftime("%Y-%m-%d")))
        print()
        print("| | measured | target | |")
        print("|---|---|---|---|")
        for what, measured, target, verdict in rows:
            print("| %s | %s | %s | %s |" % (what, measured, target, verdict))
    finally:
        shutil.rmtree(work, True)
        shutil.rmtree(disk, True)


if __name__ == "__main__":
    main()
