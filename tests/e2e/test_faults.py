"""Faults of the machine and hostile files, as one table: whatever goes wrong,
one line names the file and the cause, no output or temporary file is left,
an existing output and the input stay as they were, and the menu comes back."""

import base64
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import (BIN, DEC_KEY_PROMPT, DEC_PROMPT, ENC_KEY_PROMPT, ENC_PROMPT, FAREWELL, KEY, MENU,
                     ProgramTest, limit_file_size)

CHUNK = 3 << 18  # the program's read size
NOT_TOKEN = "File '%s' is not an encrypted file (it holds no Fernet token)\n"
NOT_AUTHENTIC = "File '%s' could not be decrypted: wrong key, or the file was altered\n"
READ_ONLY_DIR = "ro"


def read_only(directory, enter=False):
    """Runs the program with `directory` bind-mounted read-only in a private
    mount namespace: refused writes that stop root too. With `enter`, the
    program starts inside it (a working directory opened before the mount
    would still be the writable one underneath)."""
    cd = ' && cd "$0"' if enter else ""
    return ["unshare", "-rm", "sh", "-c",
            'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0"' + cd + ' && exec "$@"', directory]


def can_make_read_only(directory):
    if shutil.which("unshare") is None:
        return False
    return subprocess.run(read_only(directory) + ["true"], capture_output=True).returncode == 0


class FaultTable(ProgramTest):

    def setUp(self):
        super().setUp()
        self.write("key", KEY)
        data = os.urandom(5 * CHUNK + 3)
        self.write("big", data)
        self.assertTranscript("2\nkey\nbig\n4\n", MENU + ENC_KEY_PROMPT + ENC_PROMPT +
                              "File 'big' successfully encrypted as 'big.encrypted'\n" + MENU + FAREWELL)
        token = self.read("big.encrypted")
        os.rename(self.path("big.encrypted"), self.path("token"))
        # Outputs that already exist must come through every failure unchanged.
        self.write("big.encrypted", b"an earlier encrypted file")
        self.write("token.clear", b"an earlier clear file")
        middle = len(token) // 2
        self.write("cut", token[:middle])
        self.write("cut.clear", b"an earlier clear file")
        self.write("longer", token + b"AAAA")
        raw = bytearray(base64.urlsafe_b64decode(token))
        raw[len(raw) // 2] ^= 0x20
        self.write("altered", base64.urlsafe_b64encode(bytes(raw)))
        os.mkdir(self.path("adir"))
        os.mkdir(self.path(READ_ONLY_DIR))
        with open(self.path(READ_ONLY_DIR, "plain"), "wb") as f:
            f.write(b"data")
        shutil.copy(self.path("token"), self.path(READ_ONLY_DIR, "token"))

    def test_fault_table(self):
        ro_ok = can_make_read_only(self.path(READ_ONLY_DIR))
        ro = read_only(self.path(READ_ONLY_DIR))
        enc = lambda name: ENC_KEY_PROMPT + ENC_PROMPT
        dec = lambda name: DEC_KEY_PROMPT + DEC_PROMPT
        rows = [
            # name, answers, lines after the menu, preexec, wrapper
            ("write fails mid-file, encrypting", "2\nkey\nbig\n",
             enc("big") + "Cannot write 'big.encrypted': File too large\n", limit_file_size(2 * CHUNK), ()),
            ("file-size limit with SIGXFSZ in force", "2\nkey\nbig\n",
             enc("big") + "Cannot write 'big.encrypted': File too large\n",
             limit_file_size(2 * CHUNK, ignore_sigxfsz=False), ()),
            ("write fails mid-file, decrypting", "3\nkey\ntoken\n",
             dec("token") + "Cannot write 'token.clear': File too large\n", limit_file_size(2 * CHUNK), ()),
            ("write fails, new key", "1\n",
             "Cannot save a new key: File too large\n", limit_file_size(0), ()),
            ("input is a directory, encrypting", "2\nkey\nadir\n",
             enc("adir") + "Cannot read 'adir': Is a directory\n", None, ()),
            ("input is a directory, decrypting", "3\nkey\nadir\n",
             dec("adir") + "Cannot read 'adir': Is a directory\n", None, ()),
            ("key path is a directory", "2\nadir\n",
             ENC_KEY_PROMPT + "Cannot read key file 'adir': Is a directory\n", None, ()),
            ("token cut off mid-stream", "3\nkey\ncut\n", dec("cut") + NOT_TOKEN % "cut", None, ()),
            ("token with bytes appended", "3\nkey\nlonger\n", dec("longer") + NOT_TOKEN % "longer", None, ()),
            ("token altered mid-stream", "3\nkey\naltered\n", dec("altered") + NOT_AUTHENTIC % "altered", None, ()),
        ]
        if ro_ok:
            rows += [
                ("read-only directory, encrypting", "2\nkey\nro/plain\n",
                 enc("") + "Cannot write 'ro/plain.encrypted': Read-only file system\n", None, ro),
                ("read-only directory, decrypting", "3\nkey\nro/token\n",
                 dec("") + "Cannot write 'ro/token.clear': Read-only file system\n", None, ro),
            ]
        for name, answers, lines, preexec, wrapper in rows:
            with self.subTest(name):
                before = self.snapshot()
                out, rc = self.run_program(answers + "4\n", preexec=preexec, wrapper=wrapper)
                self.assertEqual(rc, 0)
                pattern = re.escape(MENU) + re.escape(lines)
                self.assertRegex(out, "^" + pattern + re.escape(MENU + FAREWELL) + "$")
                self.assertEqual(self.snapshot(), before)
                self.assertEqual(self.temporaries(), [])
                self.assertEqual(self.temporaries(self.path(READ_ONLY_DIR)), [])
        if not ro_ok:
            self.skipTest("no read-only mount available (needs unshare and user namespaces)")

    def test_read_only_working_directory_refuses_a_new_key(self):
        if not can_make_read_only(self.dir):
            self.skipTest("no read-only mount available")
        before = self.snapshot()
        out, rc = self.run_program("1\n4\n", wrapper=read_only(self.dir, enter=True))
        self.assertEqual(rc, 0)
        self.assertRegex(out, "^" + re.escape(MENU) +
                         re.escape("Cannot save a new key: Read-only file system\n") +
                         re.escape(MENU + FAREWELL) + "$")
        self.assertEqual(self.snapshot(), before)


NEEDED_FOR_BIG = 10 << 30  # the encrypted file (5.4 GiB) and the clear one (4 GiB) at once


def roomy_directory():
    """A directory with room for the files past 4 GiB, or None."""
    for base in ("/dev/shm", tempfile.gettempdir(), os.path.dirname(os.path.abspath(BIN))):
        if os.path.isdir(base) and os.access(base, os.W_OK) and shutil.disk_usage(base).free >= NEEDED_FOR_BIG:
            return base
    return None


@unittest.skipIf(os.environ.get("FERNLOCK_SKIP_BIG") == "1", "large-file test skipped in this build")
class BeyondFourGiB(ProgramTest):
    """Sizes past 2^31 and 2^32 bytes: a sparse input, so only the outputs
    take room (about 9.5 GiB at the peak)."""

    def setUp(self):
        base = roomy_directory()
        if base is None:
            self.skipTest("no directory here has 10 GiB free for the files past 4 GiB")
        self.dir = tempfile.mkdtemp(prefix="fernlock-e2e-", dir=base)
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_sparse_file_past_four_gib_round_trips(self):
        self.write("key", KEY)
        size = (4 << 30) + 17
        with open(self.path("huge"), "wb") as f:
            f.seek(size - 5)
            f.write(b"tail!")
        self.assertTranscript(
            "2\nkey\nhuge\n3\nkey\nhuge.encrypted\n4\n",
            MENU + ENC_KEY_PROMPT + ENC_PROMPT + "File 'huge' successfully encrypted as 'huge.encrypted'\n" +
            MENU + DEC_KEY_PROMPT + DEC_PROMPT +
            "File 'huge.encrypted' successfully decrypted as 'huge.encrypted.clear'\n" + MENU + FAREWELL,
            timeout=1200)
        t = 57 + 16 * (size // 16 + 1)
        self.assertEqual(os.path.getsize(self.path("huge.encrypted")), 4 * ((t + 2) // 3))
        os.remove(self.path("huge.encrypted"))
        self.assertEqual(os.path.getsize(self.path("huge.encrypted.clear")), size)
        with open(self.path("huge.encrypted.clear"), "rb") as f:
            zeros = bytes(1 << 20)
            left = size - 5
            while left:
                block = f.read(min(left, len(zeros)))
                self.assertEqual(block, zeros[:len(block)])
                left -= len(block)
            self.assertEqual(f.read(), b"tail!")


class Secrets(ProgramTest):

    def test_key_text_never_appears_in_any_output(self):
        """Key text must not leak into messages, even when it is rejected."""
        out, _ = self.run_program("1\n4\n")
        name = re.search(r"Key saved to file: (\S+)", out).group(1)
        key = self.read(name)
        almost = key[:-2] + b"A="       # one bit off canonical: rejected
        self.write("almost", almost)
        self.write("spaced", key[:20] + b" " + key[20:])
        self.write("plain", b"some data")
        self.write("other", KEY)
        session = ("2\n{k}\nplain\n3\n{k}\nplain.encrypted\n2\nalmost\n3\nalmost\nplain.encrypted\n"
                   "2\nspaced\n3\nother\nplain.encrypted\n2\n{k}\nmissing\n1\n4\n").format(k=name)
        out, rc = self.run_program(session)
        self.assertEqual(rc, 0)
        outputs = out.encode() + self.read("plain.encrypted") + self.read("plain.encrypted.clear")
        for secret in (key, almost, key[:-2] + b"A=", base64.urlsafe_b64decode(key).hex().encode()):
            for i in range(0, len(secret) - 12):
                self.assertNotIn(secret[i:i + 12], outputs)
        self.assertEqual(self.read("plain.encrypted.clear"), b"some data")


if __name__ == "__main__":
    unittest.main()
