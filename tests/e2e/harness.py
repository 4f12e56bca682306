"""Drives the built program through its standard input and output."""

import os
import resource
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

BIN = os.environ.get("FERNLOCK_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "fernlock")
FAREWELL = "thank you and goodbye - " + os.environ.get(
    "FERNLOCK_FAREWELL_URL", "https://example.org/fernlock") + "\n"
MENU = ("1) Generate a new key\n2) Encrypt a file\n3) Decrypt a file\n4) QUIT\n"
        "Enter a number to select an option:\n")
ENC_KEY_PROMPT = "Enter file path to key to use for encryption: "
DEC_KEY_PROMPT = "Enter file path to KEY to use for DECRYPTION: "
ENC_PROMPT = "Enter filename to be ENCRYPTED: "
DEC_PROMPT = "Enter filename to be DECRYPTED: "
BAD_KEY = ("The key in '%s' is not valid: a key file holds 44 base64url characters that decode "
           "to 32 bytes, as option 1 writes it\n")

# A fixed key, so transcripts and fixtures can be written down.
KEY = b"cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4="
OTHER_KEY = b"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="


def preloaded(library):
    """The environment that preloads `library` into the program, also under
    AddressSanitizer, whose runtime would otherwise insist on coming first."""
    return {"LD_PRELOAD": library,
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}


def limit_file_size(limit, ignore_sigxfsz=True):
    """A preexec hook under which writes past `limit` bytes fail with EFBIG
    (or raise SIGXFSZ, where the program must deal with it itself)."""
    def hook():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN if ignore_sigxfsz else signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return hook


class ProgramTest(unittest.TestCase):
    """Each test gets a fresh working directory."""
    # Added to the environment of every run of the program.
    program_env = {}
    # How long a run may take unless a test says otherwise, and what a run
    # that takes longer is most likely stuck in.
    run_timeout = 300
    hang_hint = ""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="fernlock-e2e-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def write(self, name, data, mode=None):
        with open(self.path(name).encode("utf-8", "surrogateescape"), "wb") as f:
            f.write(data)
        if mode is not None:
            os.chmod(self.path(name), mode)

    def read(self, name):
        with open(self.path(name).encode("utf-8", "surrogateescape"), "rb") as f:
            return f.read()

    def snapshot(self):
        """Every file under the working directory with its content."""
        files = {}
        for root, _, names in os.walk(self.dir):
            for name in names:
                full = os.path.join(root, name)
                if os.path.isfile(full) and not os.path.islink(full):
                    with open(full, "rb") as f:
                        files[os.path.relpath(full, self.dir)] = f.read()
        return files

    def listing(self):
        return sorted(os.listdir(self.dir))

    def run_program(self, stdin, args=(), env=None, preexec=None, timeout=None, wrapper=()):
        """Runs one whole session; returns (stdout text, exit status)."""
        full_env = dict(os.environ, **self.program_env)
        full_env.update(env or {})
        try:
            proc = subprocess.run(
                [*wrapper, BIN, *args],
                input=stdin.encode("utf-8", "surrogateescape") if isinstance(stdin, str) else stdin,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.dir, env=full_env,
                preexec_fn=preexec, timeout=timeout or self.run_timeout)
        except subprocess.TimeoutExpired as hung:
            # Said as what it is: the program hung, and where its dialogue stood.
            self.fail("the program hung: no end %d s after its input %r%s; its output so far ended %r" % (
                hung.timeout, stdin, self.hang_hint, (hung.stdout or b"")[-300:]))
        self.assertEqual(proc.stderr, b"", "nothing is expected on standard error")
        return proc.stdout.decode("utf-8", "surrogateescape"), proc.returncode

    def assertTranscript(self, stdin, expected, **kw):
        out, rc = self.run_program(stdin, **kw)
        self.assertEqual(out, expected)
        self.assertEqual(rc, 0)

    def start(self, env=None, wrapper=(), preexec=None):
        """Starts an interactive session for tests that act between answers."""
        full_env = dict(os.environ, **self.program_env)
        full_env.update(env or {})
        proc = subprocess.Popen([*wrapper, BIN], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, cwd=self.dir, env=full_env, preexec_fn=preexec)
        self.addCleanup(self._stop, proc)
        return proc

    @staticmethod
    def _stop(proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        for pipe in (proc.stdin, proc.stdout):
            try:
                pipe.close()
            except OSError:
                pass

    @staticmethod
    def read_until(proc, text, timeout=60):
        """Reads standard output until it ends with `text`."""
        seen = b""
        deadline = time.monotonic() + timeout
        want = text.encode()
        while not seen.endswith(want):
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for %r; saw %r" % (text, seen))
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                raise AssertionError("output ended waiting for %r; saw %r" % (text, seen))
            seen += chunk
        return seen.decode()

    def temporaries(self, where=None):
        return [n for n in os.listdir(where or self.dir) if n.startswith(".fernlock-")]
