"""`tavkin keys`: key files made owner-only and never replaced, device keys that are the
library's (and libsodium's KDF, worked out here with hashlib), and a listing that shows a
key only when asked."""
import ctypes
import hashlib
import os
import pathlib
import re
import stat
import subprocess
import tempfile
import unittest

TAVKIN = os.environ["TAVKIN_BIN"]
LIBRARY = os.environ.get("VM_LIBRARY")


def tavkin(*args):
    return subprocess.run([TAVKIN, *args], capture_output=True, timeout=60)


def mode(path: pathlib.Path) -> int:
    return stat.S_IMODE(path.stat().st_mode)


def fingerprint(key: bytes) -> str:
    return hashlib.blake2b(key, digest_size=16).hexdigest()[:8]


def kdf_device_key(master: bytes, aid: int) -> bytes:
    """libsodium's crypto_kdf_derive_from_key(16 bytes, aid, "tavkindv", master), from its
    definition: keyed BLAKE2b with the subkey id as salt and the context as personalization."""
    return hashlib.blake2b(b"", key=master, digest_size=16, salt=aid.to_bytes(8, "little") + bytes(8),
                           person=b"tavkindv" + bytes(8)).digest()


def library_device_key(master: bytes, aid: int) -> bytes:
    lib = ctypes.CDLL(LIBRARY)
    lib.vm_device_key_v1.restype = ctypes.c_int32
    lib.vm_device_key_v1.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32, ctypes.c_char_p,
                                     ctypes.c_size_t]
    out = ctypes.create_string_buffer(16)
    assert lib.vm_device_key_v1(master, len(master), aid, out, 16) == 16
    return out.raw


def read_key(path: pathlib.Path, size: int) -> bytes:
    text = path.read_text()
    assert re.fullmatch(f"[0-9a-f]{{{2 * size}}}\n", text), text
    return bytes.fromhex(text)


class KeysTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = pathlib.Path(tmp.name) / "keys"

    def run_ok(self, *args):
        r = tavkin("keys", *args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.decode()

    def test_new_makes_an_owner_only_directory_and_master_file(self):
        out = self.run_ok("new", str(self.dir))
        self.assertEqual(mode(self.dir), 0o700)
        path = self.dir / "master-0.key"
        self.assertEqual(mode(path), 0o600)
        master = read_key(path, 32)
        self.assertIn(fingerprint(master), out)
        self.assertNotIn(master.hex()[:16], out, "the key itself was printed")

        out = self.run_ok("new", str(self.dir), "--kid", "255")
        other = read_key(self.dir / "master-255.key", 32)
        self.assertEqual(mode(self.dir / "master-255.key"), 0o600)
        self.assertNotEqual(other, master)
        self.assertIn(fingerprint(other), out)

    def test_no_key_file_is_ever_replaced(self):
        self.run_ok("new", str(self.dir), "--kid", "3")
        self.run_ok("derive", str(self.dir), "9", "--kid", "3")
        before = {p.name: p.read_bytes() for p in self.dir.iterdir()}
        for args in (("new", str(self.dir), "--kid", "3"), ("derive", str(self.dir), "9", "--kid", "3")):
            with self.subTest(args=args):
                r = tavkin("keys", *args)
                self.assertEqual(r.returncode, 1)
                self.assertIn(b"never replaced", r.stderr)
        self.assertEqual({p.name: p.read_bytes() for p in self.dir.iterdir()}, before)

    def test_derive_writes_the_librarys_device_key(self):
        self.run_ok("new", str(self.dir))
        self.run_ok("new", str(self.dir), "--kid", "1")
        for aid, kid in ((0, 0), (305419896, 0), (4294967295, 1)):
            with self.subTest(aid=aid, kid=kid):
                out = self.run_ok("derive", str(self.dir), str(aid), "--kid", str(kid))
                master = read_key(self.dir / f"master-{kid}.key", 32)
                path = self.dir / f"device-{aid}-{kid}.key"
                self.assertEqual(mode(path), 0o600)
                device = read_key(path, 16)
                self.assertEqual(device, kdf_device_key(master, aid))
                if LIBRARY:
                    self.assertEqual(device, library_device_key(master, aid))
                self.assertIn(fingerprint(device), out)
                self.assertNotIn(device.hex(), out)

    def test_derive_refuses_a_master_open_to_others_or_missing(self):
        self.run_ok("new", str(self.dir))
        (self.dir / "master-0.key").chmod(0o640)
        r = tavkin("keys", "derive", str(self.dir), "5")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"open to group or others (mode 0640)", r.stderr)
        r = tavkin("keys", "derive", str(self.dir), "5", "--kid", "2")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"master-2.key", r.stderr)
        self.assertEqual(sorted(p.name for p in self.dir.iterdir()), ["master-0.key"])

    def test_show_prints_keys_only_with_reveal(self):
        self.run_ok("new", str(self.dir))
        self.run_ok("derive", str(self.dir), "305419896")
        (self.dir / "notes.txt").write_text("not a key\n")
        master = read_key(self.dir / "master-0.key", 32)
        device = read_key(self.dir / "device-305419896-0.key", 16)

        r = tavkin("keys", "show", str(self.dir))
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        for key in (master, device):
            self.assertNotIn(key.hex()[:8], (r.stdout + r.stderr).decode())
        lines = out.splitlines()
        self.assertEqual(len(lines), 3, out)
        self.assertEqual(lines[1].split(), ["master", "0", "-", fingerprint(master), "master-0.key"])
        self.assertEqual(lines[2].split(), ["device", "0", "305419896", fingerprint(device), "device-305419896-0.key"])

        out = self.run_ok("show", str(self.dir), "--reveal")
        self.assertEqual(out.splitlines()[1].split()[3], master.hex())
        self.assertEqual(out.splitlines()[2].split()[3], device.hex())

    def test_show_flags_what_a_receiver_would_refuse(self):
        self.run_ok("new", str(self.dir))
        (self.dir / "master-0.key").chmod(0o644)
        (self.dir / "device-1-0.key").write_text("0011\n")
        (self.dir / "device-1-0.key").chmod(0o600)
        (self.dir / "master-01.key").write_text("x")
        r = tavkin("keys", "show", str(self.dir))
        self.assertEqual(r.returncode, 1)
        out = r.stdout.decode()
        self.assertIn("warning: open to group or others (mode 0644)", out)
        self.assertIn("32 lowercase hex digits and a newline", out)
        self.assertIn("master-01.key", out)
        self.assertIn("not a key file name", out)

    def test_bad_arguments(self):
        empty = self.dir.parent / "empty"
        empty.mkdir()
        for args, status, message in (
            (("show", str(self.dir)), 2, b"does not exist"),
            (("show", str(empty)), 1, b"no key files"),
            (("new", str(self.dir), "--kid", "256"), 2, b"not in range"),
            (("derive", str(empty), "-1"), 2, b""),
            (("derive", str(empty), "4294967296"), 2, b""),
            (("derive", str(self.dir), "1"), 2, b"does not exist"),
        ):
            with self.subTest(args=args):
                r = tavkin("keys", *args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(message, r.stderr)


if __name__ == "__main__":
    unittest.main()
