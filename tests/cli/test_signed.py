"""`--keys DIR` in the tool: encode signs, decode takes only what verifies (and names the
devices of what it refused), a decoder without keys still reads signed packets, inspect
shows a signed packet's key id and tag and whether it verifies, and demo runs the whole
road signed."""
import base64
import json
import pathlib
import re
import tempfile
import unittest

from test_cli import EXAMPLE_CONFIG, EXAMPLE_FACT, crc16, jsonl, tavkin

AID = EXAMPLE_FACT["aid"]
# Three facts of one device, each newer than the last: full, heartbeat, difference.
FACTS = jsonl(EXAMPLE_FACT, {**EXAMPLE_FACT, "timestamp": 1700000001.0},
              {**EXAMPLE_FACT, "timestamp": 1700000002.0,
               "readings": [{"id": "t1", "s": "OK", "v": 21.6, "u": "Celsius"}] + EXAMPLE_FACT["readings"][1:]})


def with_crc(packet: bytes) -> bytes:
    body = packet[:-2]
    return body + crc16(body).to_bytes(2, "big")


def b64_lines(packets) -> bytes:
    return b"".join(base64.b64encode(p) + b"\n" for p in packets)


class SignedTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = pathlib.Path(tmp.name)
        self.config = self.tmp / "config.json"
        self.config.write_text(json.dumps(EXAMPLE_CONFIG))
        self.keys = self.tmp / "keys"
        self.other_keys = self.tmp / "other"
        for d in (self.keys, self.other_keys):
            r = tavkin("keys", "new", str(d))
            self.assertEqual(r.returncode, 0, r.stderr)

    def encode(self, *args, facts=FACTS):
        r = tavkin("encode", "--config", str(self.config), *args, stdin=facts)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [base64.b64decode(line, validate=True) for line in r.stdout.splitlines()]

    def decode(self, packets, *args):
        r = tavkin("decode", *args, stdin=b64_lines(packets))
        return r, [json.loads(line) for line in r.stdout.splitlines()]

    def test_signed_packets_decode_with_and_without_keys(self):
        signed = self.encode("--keys", str(self.keys))
        plain = self.encode()
        self.assertEqual([p[0] for p in signed], [64, 128, 171])
        self.assertEqual([p[0] for p in plain], [63, 127, 170])
        for p in signed:
            self.assertEqual(p[1], 3)  # route: [kid, tag], [tag], [aid]
            self.assertEqual(p[2], 0)
            self.assertEqual(int.from_bytes(p[10:14], "big"), AID)
        r, verified = self.decode(signed, "--keys", str(self.keys))
        self.assertEqual(r.returncode, 0, r.stderr)
        _, unverified = self.decode(signed)
        _, reference = self.decode(plain)
        self.assertEqual(verified, unverified)
        self.assertEqual(len(verified), 3)
        for got, want in zip(verified, reference):
            self.assertTrue(got["__packet_meta__"]["secure"])
            self.assertEqual(got["__packet_meta__"]["cmd"], want["__packet_meta__"]["cmd"] + 1)
            strip = lambda a: {k: v for k, v in a.items() if k != "__packet_meta__"}
            self.assertEqual(strip(got), strip(want))

    def test_decode_refuses_what_does_not_verify_and_names_the_device(self):
        signed = self.encode("--keys", str(self.keys))
        plain = self.encode()
        forged = self.encode("--keys", str(self.other_keys))
        tampered = bytearray(signed[0])
        tampered[30] ^= 0x01  # a byte of the body; the CRC-16 made right again
        cases = {
            "unsigned": [plain[0], signed[0]],
            "tampered": [with_crc(bytes(tampered)), signed[0]],
            "other master key": [forged[0], signed[0]],
            "replayed": [signed[0], signed[0]],
        }
        for name, packets in cases.items():
            with self.subTest(name):
                r, answers = self.decode(packets, "--keys", str(self.keys))
                self.assertEqual(r.returncode, 0, r.stderr)
                refused = answers[0] if name != "replayed" else answers[1]
                taken = answers[1] if name != "replayed" else answers[0]
                self.assertEqual(refused["error"], "not_authenticated")
                self.assertEqual(refused["__packet_meta__"]["source_aid"], AID)
                self.assertNotIn("error", taken)
                self.assertRegex(r.stderr.decode(), rf"1 packet\(s\) not authenticated .* device\(s\) {AID}\b")

    def test_a_key_directory_that_does_not_load_fails(self):
        loose = self.tmp / "loose"
        tavkin("keys", "new", str(loose))
        (loose / "master-0.key").chmod(0o644)
        for args in (["encode", "--config", str(self.config)], ["decode"], ["demo", "--facts", "10", "--quiet"]):
            for d in (loose, self.tmp / "missing"):
                with self.subTest(args=args[0], dir=d.name):
                    r = tavkin(*args, "--keys", str(d), stdin=FACTS if args[0] == "encode" else b"")
                    self.assertEqual(r.returncode, 1)
                    self.assertIn(f"the key directory {d} does not load", r.stderr.decode())
                    self.assertEqual(r.stdout, b"")

    def test_encode_makes_no_packet_for_a_device_without_a_key(self):
        device_only = self.tmp / "device_only"
        r = tavkin("keys", "derive", str(self.keys), str(AID))
        self.assertEqual(r.returncode, 0, r.stderr)
        device_only.mkdir(mode=0o700)
        key = self.keys / f"device-{AID}-0.key"
        (device_only / key.name).write_bytes(key.read_bytes())
        (device_only / key.name).chmod(0o600)
        other = {**EXAMPLE_FACT, "aid": AID + 1, "timestamp": 1700000005.0}
        r = tavkin("encode", "--config", str(self.config), "--keys", str(device_only), "--keep-going",
                   stdin=jsonl(EXAMPLE_FACT, other))
        self.assertEqual(r.returncode, 1)
        self.assertEqual(len(r.stdout.splitlines()), 1)
        self.assertIn(f"line 2: device {AID + 1} has no key", r.stderr.decode())
        # The device key alone verifies what the master key signed.
        r, answers = self.decode([base64.b64decode(r.stdout.splitlines()[0])], "--keys", str(device_only))
        self.assertNotIn("error", answers[0])

    def test_inspect_shows_the_tag_and_whether_it_verifies(self):
        signed = self.encode("--keys", str(self.keys))[1]
        tag = signed[3:10].hex()
        r = tavkin("inspect", base64.b64encode(signed).decode())
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        self.assertIn("key id      0\n", out)
        self.assertIn(f"tag         {tag}  (not checked: give --keys)", out)
        self.assertIn(f"entry 2 the source {AID}", out)

        tampered = bytearray(signed)
        tampered[12] ^= 0x40  # the device id: another device's key does not give this tag
        tampered = with_crc(bytes(tampered))
        cases = [
            (signed, self.keys, 0, rf"{tag}  verifies under device {AID}'s key 0 \(derived from .*master-0\.key\)"),
            (tampered, self.keys, 1, rf"{tag}  DOES NOT VERIFY under device {AID ^ 0x40 << 8}'s key 0"),
            (signed, self.other_keys, 1, rf"{tag}  DOES NOT VERIFY"),
            (signed, self.tmp / "empty", 1, rf"no key for device {AID} under key id 0"),
            (self.encode(facts=jsonl(EXAMPLE_FACT))[0], self.keys, 1, r"tag         none: not signed"),
        ]
        (self.tmp / "empty").mkdir()
        for packet, keys, status, pattern in cases:
            with self.subTest(pattern):
                r = tavkin("inspect", "--keys", str(keys), base64.b64encode(packet).decode())
                self.assertEqual(r.returncode, status, r.stdout.decode() + r.stderr.decode())
                self.assertRegex(r.stdout.decode(), pattern)

    def test_demo_signs_and_verifies_every_packet(self):
        for extra in ([], ["--via-run"], ["--moving"]):
            with self.subTest(extra=extra):
                r = tavkin("demo", "--facts", "300", "--devices", "5", "--quiet", "--keys", str(self.keys), *extra)
                self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
                out = r.stdout.decode()
                self.assertRegex(out, r"signed +300 ")
                self.assertRegex(out, r"verified +300 ")
                self.assertRegex(out, r"refused +0 ")
                self.assertRegex(out, r"mismatches +0\n")


if __name__ == "__main__":
    unittest.main()
