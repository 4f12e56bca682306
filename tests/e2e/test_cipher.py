"""Encryption and decryption of files, through the menu."""

import base64
import errno
import hashlib
import hmac
import os
import signal
import stat
import struct
import threading
import time
import unittest

from harness import (BAD_KEY, DEC_KEY_PROMPT, DEC_PROMPT, ENC_KEY_PROMPT, ENC_PROMPT, FAREWELL, KEY,
                     MENU, OTHER_KEY, ProgramTest, limit_file_size, preloaded)

try:
    from cryptography.fernet import Fernet
except ImportError:  # the test command installs it; elsewhere the interop tests say so
    Fernet = None

CHUNK = 3 << 18  # the program's read size: files around it cross chunk boundaries
# A library that makes the program see eight cores (Linux only).
EIGHT_CORES = os.environ.get("FERNLOCK_EIGHT_CORES")
# A library whose fgetxattr() answers the first questions for a size with 0,
# as for an attribute that grows meanwhile (Linux only).
GROWING_XATTR = os.environ.get("FERNLOCK_GROWING_XATTR")


def encrypt_dialogue(name, key="key"):
    return "2\n%s\n%s\n" % (key, name)


def decrypt_dialogue(name, key="key"):
    return "3\n%s\n%s\n" % (key, name)


def encrypted(name):
    return (ENC_KEY_PROMPT + ENC_PROMPT +
            "File '%s' successfully encrypted as '%s.encrypted'\n" % (name, name) + MENU)


def decrypted(name):
    return (DEC_KEY_PROMPT + DEC_PROMPT +
            "File '%s' successfully decrypted as '%s.clear'\n" % (name, name) + MENU)


def token_bytes(text):
    return base64.urlsafe_b64decode(text)


class Cipher(ProgramTest):

    def setUp(self):
        super().setUp()
        self.write("key", KEY)
        self.write("other", OTHER_KEY)

    def round_trip(self, name, data):
        self.write(name, data)
        self.assertTranscript(encrypt_dialogue(name) + decrypt_dialogue(name + ".encrypted") + "4\n",
                              MENU + encrypted(name) + decrypted(name + ".encrypted") + FAREWELL)
        self.assertEqual(self.read(name + ".encrypted.clear"), data)
        self.assertEqual(self.read(name), data, "the input is only read")
        return self.read(name + ".encrypted")

    def test_sizes_round_trip_with_exact_lengths(self):
        for n in (0, 1, 15, 16, 17, CHUNK - 1, CHUNK, CHUNK + 1, 2 * CHUNK + 5):
            with self.subTest(n):
                data = os.urandom(n)
                text = self.round_trip("f%d" % n, data)
                t = 57 + 16 * (n // 16 + 1)
                self.assertEqual(len(text), 4 * ((t + 2) // 3))
                if n == 15:
                    self.assertEqual(len(text), 100)
                if n == 16:
                    self.assertEqual(len(text), 120)

    def test_where_a_file_came_from_goes_with_what_is_made_of_it(self):
        """The attributes a browser sets on a download are set on the
        encrypted file and on the clear file made from it, and no other of
        the input's attributes."""
        self.write("download", b"fetched")
        origin = {"user.xdg.origin.url": b"https://example.org/download",
                  "user.xdg.referrer.url": b"https://example.org/"}
        try:
            for name, value in origin.items():
                os.setxattr(self.path("download"), name, value)
            os.setxattr(self.path("download"), "user.mine", b"not an origin")
        except OSError as e:
            self.skipTest("this file system keeps no user attributes (%s)" % e)
        self.round_trip("download", b"fetched")
        for made in ("download.encrypted", "download.encrypted.clear"):
            with self.subTest(made):
                kept = {n: os.getxattr(self.path(made), n) for n in os.listxattr(self.path(made))
                        if n.startswith("user.")}
                self.assertEqual(kept, origin)

    @unittest.skipUnless(GROWING_XATTR, "needs the preloaded fgetxattr() of an attribute that grows (Linux)")
    def test_an_attribute_that_grows_while_it_is_read_is_carried_whole_or_not_at_all(self):
        """Asked for its size, the attribute is empty; read, it holds 4,000
        bytes: those are read again into room for them, never taken from a
        buffer that had none. One that keeps changing is not carried, and
        the file is made all the same."""
        url = b"https://example.org/" + b"d" * 3980
        self.write("download", b"fetched")
        try:
            os.setxattr(self.path("download"), "user.xdg.origin.url", url)
        except OSError as e:
            self.skipTest("this file system keeps no user attributes (%s)" % e)
        rows = (("grown once", "1", {"user.xdg.origin.url": url}),
                ("changing at every look", "1000000", {}))
        for name, empty_sizes, carried in rows:
            with self.subTest(name):
                env = dict(preloaded(GROWING_XATTR), FERNLOCK_EMPTY_SIZES=empty_sizes)
                self.assertTranscript(encrypt_dialogue("download") + "4\n",
                                      MENU + encrypted("download") + FAREWELL, env=env, timeout=60)
                kept = {n: os.getxattr(self.path("download.encrypted"), n)
                        for n in os.listxattr(self.path("download.encrypted")) if n.startswith("user.")}
                self.assertEqual(kept, carried)
                os.remove(self.path("download.encrypted"))

    def test_token_layout(self):
        before = int(time.time())
        text = self.round_trip("plain", b"some data")
        after = int(time.time())
        self.assertRegex(text, rb"^[A-Za-z0-9_-]+=*$")
        raw = token_bytes(text)
        self.assertEqual(raw[0], 0x80)
        self.assertTrue(before <= struct.unpack(">Q", raw[1:9])[0] <= after)
        signing = base64.urlsafe_b64decode(KEY)[:16]
        self.assertEqual(raw[-32:], hmac.new(signing, raw[:-32], hashlib.sha256).digest())
        self.assertEqual(stat.S_IMODE(os.stat(self.path("plain.encrypted")).st_mode), 0o600)

    def test_same_file_twice_gives_different_tokens(self):
        self.write("a", b"same")
        self.assertTranscript(encrypt_dialogue("a") + "4\n", MENU + encrypted("a") + FAREWELL)
        first = self.read("a.encrypted")
        self.assertTranscript(encrypt_dialogue("a") + "4\n", MENU + encrypted("a") + FAREWELL)
        self.assertNotEqual(self.read("a.encrypted"), first)

    def test_paths_with_a_directory_and_odd_names(self):
        os.mkdir(self.path("notes"))
        # As long as the system allows (4,000 characters where PATH_MAX is
        # 4,096; macOS has 1,024), leaving room for ".encrypted.clear".
        length = min(4000, os.pathconf(self.dir, "PC_PATH_MAX") - 1 - len(".encrypted.clear"))
        part = "d" * min(199, os.pathconf(self.dir, "PC_NAME_MAX") - 20)
        deep = "/".join([part] * ((length - 30) // (len(part) + 1)))
        os.makedirs(self.path(deep))
        long_name = deep + "/" + "f" * (length - len(deep) - 1)
        for name in ("notes/plan.txt", "name with spaces", " leading space", "trailing space ", "-leading-dash",
                     "--help", "caf\u00e9", "bad-\udcff-utf8", "quote'and\"double", long_name):
            with self.subTest(name[:40]):
                try:
                    self.write(name, b"")
                except OSError as e:
                    if e.errno == errno.EILSEQ:  # APFS takes only UTF-8 names
                        self.skipTest("this file system refuses the name")
                    raise
                self.round_trip(name, b"content of " + name.encode("utf-8", "surrogateescape"))
        self.assertEqual(len(long_name), length)
        self.assertTrue(os.path.exists(self.path("notes", "plan.txt.encrypted.clear")))

    def test_key_text_with_an_editors_line_end_is_accepted(self):
        self.write("crlf", KEY + b"\r\n")
        self.write("a", b"x")
        self.assertTranscript(encrypt_dialogue("a", "crlf") + decrypt_dialogue("a.encrypted", "crlf") + "4\n",
                              MENU + encrypted("a") + decrypted("a.encrypted") + FAREWELL)

    def test_failures_leave_no_output(self):
        """Each failure prints one line, writes nothing, keeps an existing output
        as it was, and brings the menu back."""
        self.write("plain", b"secret data")
        self.write("existing", b"plain text")
        self.write("existing.encrypted", b"previous token")
        self.write("existing.clear", b"previous clear text")
        self.write("badkey", b"c3VyZWx5IG5vdCBhIGtleQ==")
        # A key, then more blanks than any key file holds: read as far as
        # the limit and one byte more, it is too long to be a key file.
        self.write("padded", KEY + b" " * 4100)
        self.assertTranscript(encrypt_dialogue("plain") + "4\n", MENU + encrypted("plain") + FAREWELL)
        good = self.read("plain.encrypted")
        raw = token_bytes(good)
        altered = bytearray(raw)
        altered[40] ^= 1
        self.write("altered", base64.urlsafe_b64encode(bytes(altered)))
        self.write("truncated", good[:-8])
        self.write("appended", good + b"AAAA")
        self.write("existing", good)

        def wrapped(text, width, end):
            return end.join(text[i:i + width] for i in range(0, len(text), width)) + end
        # As mail and some tools wrap text; fernlock reads no such token, but says how to join it.
        self.write("wrapped76", wrapped(good, 76, b"\n"))
        self.write("wrapped64", wrapped(good, 64, b"\r\n"))
        self.write("wrappedcut", wrapped(good[:-8], 76, b"\n"))
        os.mkdir(self.path("adir"))

        not_token = "File '%s' is not an encrypted file (it holds no Fernet token)\n"
        line_broken = ("File '%s' holds a Fernet token broken into lines, which fernlock does not accept: "
                       "join its lines into one (tr -d '\\r\\n' does that) and decrypt the result\n")
        not_authentic = "File '%s' could not be decrypted: wrong key, or the file was altered\n"
        cases = [
            ("missing input to encrypt", encrypt_dialogue("missing"),
             ENC_KEY_PROMPT + ENC_PROMPT + "File not found\n"),
            ("empty path to encrypt", encrypt_dialogue(""),
             ENC_KEY_PROMPT + ENC_PROMPT + "File not found\n"),
            ("missing input to decrypt", decrypt_dialogue("missing"),
             DEC_KEY_PROMPT + DEC_PROMPT + "File 'missing' does not exist\n"),
            ("empty path to decrypt", decrypt_dialogue(""),
             DEC_KEY_PROMPT + DEC_PROMPT + "File '' does not exist\n"),
            ("bad key text, encrypting: refused before the file is asked for",
             encrypt_dialogue("existing", "badkey").rsplit("existing\n", 1)[0],
             ENC_KEY_PROMPT + BAD_KEY % "badkey"),
            ("a key followed by more blanks than a key file holds",
             encrypt_dialogue("existing", "padded").rsplit("existing\n", 1)[0], ENC_KEY_PROMPT + BAD_KEY % "padded"),
            ("bad key text, decrypting: refused after the file is read",
             decrypt_dialogue("existing", "badkey"), DEC_KEY_PROMPT + DEC_PROMPT + BAD_KEY % "badkey"),
            ("wrong key", decrypt_dialogue("existing", "other"),
             DEC_KEY_PROMPT + DEC_PROMPT + not_authentic % "existing"),
            ("altered token", decrypt_dialogue("altered"),
             DEC_KEY_PROMPT + DEC_PROMPT + not_authentic % "altered"),
            ("truncated token", decrypt_dialogue("truncated"),
             DEC_KEY_PROMPT + DEC_PROMPT + not_token % "truncated"),
            ("bytes appended", decrypt_dialogue("appended"),
             DEC_KEY_PROMPT + DEC_PROMPT + not_token % "appended"),
            ("a token broken into lines of 76", decrypt_dialogue("wrapped76"),
             DEC_KEY_PROMPT + DEC_PROMPT + line_broken % "wrapped76"),
            ("a token broken into lines of 64, CRLF", decrypt_dialogue("wrapped64"),
             DEC_KEY_PROMPT + DEC_PROMPT + line_broken % "wrapped64"),
            ("lines that joined are no token either", decrypt_dialogue("wrappedcut"),
             DEC_KEY_PROMPT + DEC_PROMPT + not_token % "wrappedcut"),
            ("not a token at all", decrypt_dialogue("plain"),
             DEC_KEY_PROMPT + DEC_PROMPT + not_token % "plain"),
            ("input is a directory, encrypting", encrypt_dialogue("adir"),
             ENC_KEY_PROMPT + ENC_PROMPT + "Cannot read 'adir': Is a directory\n"),
            ("input is a directory, decrypting", decrypt_dialogue("adir"),
             DEC_KEY_PROMPT + DEC_PROMPT + "Cannot read 'adir': Is a directory\n"),
            ("output directory missing", encrypt_dialogue("plain/"),
             ENC_KEY_PROMPT + ENC_PROMPT + "File not found\n"),
        ]
        for name, dialogue, lines in cases:
            with self.subTest(name):
                before = {n: self.read(n) for n in self.listing() if os.path.isfile(self.path(n))}
                self.assertTranscript(dialogue + "4\n", MENU + lines + MENU + FAREWELL)
                after = {n: self.read(n) for n in self.listing() if os.path.isfile(self.path(n))}
                self.assertEqual(after, before)
                self.assertEqual(self.temporaries(), [])

    def test_link_at_the_output_name_is_replaced_not_written_through(self):
        self.write("x", b"precious")
        os.symlink("x", self.path("x.encrypted"))
        self.assertTranscript(encrypt_dialogue("x") + "4\n", MENU + encrypted("x") + FAREWELL)
        self.assertEqual(self.read("x"), b"precious")
        self.assertFalse(os.path.islink(self.path("x.encrypted")))
        self.assertTranscript(decrypt_dialogue("x.encrypted") + "4\n",
                              MENU + decrypted("x.encrypted") + FAREWELL)
        self.assertEqual(self.read("x.encrypted.clear"), b"precious")

    def test_fifos_as_inputs(self):
        """A FIFO cannot be read twice: a long token from one is spooled, and
        is decrypted only once verified, like a file."""
        for n in (1000, 2 * CHUNK + 5):
            with self.subTest(n):
                data = os.urandom(n)
                self.write("plain", data)
                self.assertTranscript(encrypt_dialogue("plain") + "4\n", MENU + encrypted("plain") + FAREWELL)
                token = self.read("plain.encrypted")
                for name, content, dialogue, expected in (
                        ("in", data, encrypt_dialogue, encrypted), ("tok", token, decrypt_dialogue, decrypted)):
                    os.mkfifo(self.path(name))
                    writer = threading.Thread(target=lambda n=name, c=content: open(self.path(n), "wb").write(c))
                    writer.start()
                    self.assertTranscript(dialogue(name) + "4\n", MENU + expected(name) + FAREWELL)
                    writer.join()
                    os.remove(self.path(name))
                self.assertEqual(self.read("tok.clear"), data)
                self.assertTranscript(decrypt_dialogue("in.encrypted") + "4\n",
                                      MENU + decrypted("in.encrypted") + FAREWELL)
                self.assertEqual(self.read("in.encrypted.clear"), data)
                self.assertEqual(self.temporaries(), [])

    def test_old_and_future_tokens_decrypt(self):
        signing, encryption = base64.urlsafe_b64decode(KEY)[:16], base64.urlsafe_b64decode(KEY)[16:]
        for stamp in (0, 2 ** 64 - 1):
            with self.subTest(stamp):
                token = self.python_token(b"timeless", stamp, signing, encryption)
                self.write("t.encrypted", token)
                self.assertTranscript(decrypt_dialogue("t.encrypted") + "4\n",
                                      MENU + decrypted("t.encrypted") + FAREWELL)
                self.assertEqual(self.read("t.encrypted.clear"), b"timeless")

    def test_bad_padding_under_a_valid_mac_is_refused(self):
        """The HMAC checks, the padding does not: refused, with nothing
        written, whether the token is verified in memory or read twice."""
        signing, encryption = base64.urlsafe_b64decode(KEY)[:16], base64.urlsafe_b64decode(KEY)[16:]
        for size in (1000, 3 * CHUNK):
            for name, last in (("zero", bytes(16)), ("too large", b"x" * 15 + b"\x11"),
                               ("bytes that disagree", b"x" * 12 + b"\x03\x04\x04\x04")):
                with self.subTest(size=size, padding=name):
                    data = os.urandom(size - size % 16) + last
                    self.write("bad.encrypted", self.python_token(data, 0, signing, encryption, padded=True))
                    self.write("bad.encrypted.clear", b"earlier")
                    self.assertTranscript(decrypt_dialogue("bad.encrypted") + "4\n",
                                          MENU + DEC_KEY_PROMPT + DEC_PROMPT + "File 'bad.encrypted' could not be "
                                          "decrypted: wrong key, or the file was altered\n" + MENU + FAREWELL)
                    self.assertEqual(self.read("bad.encrypted.clear"), b"earlier")
                    self.assertEqual(self.temporaries(), [])

    def python_token(self, data, stamp, signing, encryption, padded=False):
        """A token made here: `data` PKCS #7-padded, or taken as padded already."""
        if Fernet is None:
            self.skipTest("python3 cryptography is missing")
        from cryptography.hazmat.primitives import padding
        from cryptography.hazmat.primitives.ciphers import Cipher as C, algorithms, modes
        iv = os.urandom(16)
        if padded:
            padded = data
        else:
            padder = padding.PKCS7(128).padder()
            padded = padder.update(data) + padder.finalize()
        enc = C(algorithms.AES(encryption), modes.CBC(iv)).encryptor()
        body = b"\x80" + struct.pack(">Q", stamp) + iv + enc.update(padded) + enc.finalize()
        return base64.urlsafe_b64encode(body + hmac.new(signing, body, hashlib.sha256).digest())


@unittest.skipUnless(EIGHT_CORES, "needs the preloaded sysconf() of an eight-core machine (Linux)")
class CipherOnEightCores(Cipher):
    """As a Mac runs it: reading, the MAC and the encoding each on a thread
    of their own, the calling thread left with the AES chain alone."""
    program_env = preloaded(EIGHT_CORES or "")
    # Every file here takes a second at most: longer is a hang.
    run_timeout = 60
    hang_hint = " (with eight cores: the reading thread may never have handed on the end of the input)"


@unittest.skipIf(Fernet is None and os.environ.get("FERNLOCK_REQUIRE_INTEROP") != "1",
                 "python3 cryptography is missing")
class Interoperability(ProgramTest):
    """An independent Fernet implementation reads our tokens and we read its."""

    def setUp(self):
        super().setUp()
        if Fernet is None:
            self.fail("python3 cryptography is required here (FERNLOCK_REQUIRE_INTEROP=1)")

    def test_both_ways(self):
        out, rc = self.run_program("1\n4\n")
        name = out.split("Key saved to file: ")[1].split("\n")[0]
        key = self.read(name)
        for n in (0, 1, 16, 1000, CHUNK + 7):
            with self.subTest(n):
                data = os.urandom(n)
                self.write("ours", data)
                self.assertTranscript(encrypt_dialogue("ours", name) + "4\n", MENU + encrypted("ours") + FAREWELL)
                self.assertEqual(Fernet(key).decrypt(self.read("ours.encrypted")), data)
                self.write("theirs", Fernet(key).encrypt(data))
                self.assertTranscript(decrypt_dialogue("theirs", name) + "4\n",
                                      MENU + decrypted("theirs") + FAREWELL)
                self.assertEqual(self.read("theirs.clear"), data)


if __name__ == "__main__":
    unittest.main()
