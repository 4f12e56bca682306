"""The menu dialogue, as whole transcripts."""

import os
import unittest

from harness import (BAD_KEY, DEC_KEY_PROMPT, DEC_PROMPT, ENC_KEY_PROMPT, ENC_PROMPT, FAREWELL, KEY,
                     MENU, ProgramTest)


class MenuTranscripts(ProgramTest):

    def test_transcripts(self):
        cases = [
            ("quit", "4\n", MENU + FAREWELL),
            ("quit without a line end", "4", MENU + FAREWELL),
            ("answers off the menu are ignored",
             "\n0\n5\n 1\n1 \n01\na\n 4\n4 \n4\n", MENU * 10 + FAREWELL),
            # The end of input counts as choosing 4.
            ("no input at all", "", MENU + FAREWELL),
            ("input ends at the menu", "x\n", MENU * 2 + FAREWELL),
            ("missing key file for encryption", "2\nnope\n4\n",
             MENU + ENC_KEY_PROMPT + "Key Filename nope is not valid, or not found.\n" + MENU + FAREWELL),
            ("missing key file for decryption", "3\nno such key\n4\n",
             MENU + DEC_KEY_PROMPT + "Key Filename no such key is not valid, or not found.\n"
             + MENU + FAREWELL),
            ("empty key path", "2\n\n3\n\n4\n",
             MENU + ENC_KEY_PROMPT + "Key Filename  is not valid, or not found.\n"
             + MENU + DEC_KEY_PROMPT + "Key Filename  is not valid, or not found.\n" + MENU + FAREWELL),
            ("dangling link as key file", "2\ndangling\n4\n",
             MENU + ENC_KEY_PROMPT + "Key Filename dangling is not valid, or not found.\n" + MENU + FAREWELL),
            ("key path is a directory", "2\nsub\n3\nsub/\n4\n",
             MENU + ENC_KEY_PROMPT + "Cannot read key file 'sub': Is a directory\n"
             + MENU + DEC_KEY_PROMPT + "Cannot read key file 'sub/': Is a directory\n" + MENU + FAREWELL),
            ("input ends at the encryption key prompt", "2\n", MENU + ENC_KEY_PROMPT + "\n" + FAREWELL),
            ("input ends at the decryption key prompt", "3\n", MENU + DEC_KEY_PROMPT + "\n" + FAREWELL),
            ("input ends at the file prompt", "2\nkey\n", MENU + ENC_KEY_PROMPT + ENC_PROMPT + "\n" + FAREWELL),
            ("input ends at the decryption file prompt", "3\nkey\n",
             MENU + DEC_KEY_PROMPT + DEC_PROMPT + "\n" + FAREWELL),
            ("a key path with a NUL byte names nothing", "2\nkey\0junk\n4\n",
             MENU + ENC_KEY_PROMPT + "Key Filename key\0junk is not valid, or not found.\n" + MENU + FAREWELL),
        ]
        os.mkdir(self.path("sub"))
        os.symlink("nowhere", self.path("dangling"))
        self.write("key", KEY)
        for name, stdin, expected in cases:
            with self.subTest(name):
                self.assertTranscript(stdin, expected)
        self.assertEqual(self.listing(), ["dangling", "key", "sub"])

    def test_arguments_are_ignored(self):
        self.assertTranscript("4\n", MENU + FAREWELL, args=["--help", "1", "-v"])

    def test_key_file_is_read_again_for_every_operation(self):
        self.write("key", b"not a key")
        self.write("plain", b"data")
        proc = self.start()
        self.read_until(proc, MENU)
        proc.stdin.write(b"2\nkey\n")
        proc.stdin.flush()
        self.read_until(proc, ENC_KEY_PROMPT + BAD_KEY % "key" + MENU)
        self.write("key", KEY)
        proc.stdin.write(b"2\nkey\nplain\n4\n")
        proc.stdin.flush()
        self.read_until(proc, ENC_KEY_PROMPT + ENC_PROMPT +
                        "File 'plain' successfully encrypted as 'plain.encrypted'\n" + MENU + FAREWELL)
        self.assertEqual(proc.wait(60), 0)


if __name__ == "__main__":
    unittest.main()
