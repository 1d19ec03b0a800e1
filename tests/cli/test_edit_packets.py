"""Template edit packets (command 237) through the tavkin binary, built here byte by byte:
what inspect shows of one, with and without the registry file that holds its base, and how
decode passes them to the library (a receiver that takes edits learns their template; one
of a base it does not hold is a packet of an unknown template)."""
import base64
import json
import pathlib
import tempfile
import unittest

from test_cli import FULL_PACKET, HEARTBEAT, crc8, crc16, frame, tavkin, write_device_file

EDIT = 237
DEVICE = 7

# Template 3 of device 7: a reading and a geohash, two values.
BASE_SIG = "n.s.{TS}|t>\x01:\x01|&u4pruy|"
BASE_VALUES = [b"0.C", b"21"]
# Sensor "t" renamed "temp" (keep 9, cut 1, add "temp"), the geohash's last letter changed
# (keep 11 more, cut 1, add "z"), and value 1 changed to "22".
EDIT_BODY = (bytes([3, 2])                # base template 3, two edits
             + bytes([9, 1, 4]) + b"temp"
             + bytes([11, 1, 1]) + b"z"
             + b"\x02" + b"\x0222")       # mask: value 1; its length and bytes


def with_check(packet: bytes, check: int) -> bytes:
    """The packet with another byte after its body, and its CRC-16 made to match."""
    head = packet[:-3] + bytes([check])
    return head + crc16(head).to_bytes(2, "big")


def inspect(packet: bytes, *args: str):
    r = tavkin("inspect", *args, packet.hex())
    return r.returncode, r.stdout.decode()


def edit_lines(out: str) -> list[str]:
    """The lines that follow the body line, up to the checks."""
    lines = out.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("body")) + 1
    end = next(i for i, line in enumerate(lines) if line.startswith("crc-8"))
    return lines[start:end]


class InspectEditTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.dir.name)
        write_device_file(self.root, DEVICE, {3: (BASE_SIG, BASE_VALUES)})

    def tearDown(self):
        self.dir.cleanup()

    def test_edits_and_values_without_the_base(self):
        code, out = inspect(frame(EDIT, DEVICE, 4, 1700000001000, EDIT_BODY))
        self.assertEqual(code, 0, out)
        self.assertIn("command     237  DATA_EDIT\n", out)
        self.assertIn("template    4\n", out)
        self.assertIn(f"body        {len(EDIT_BODY)} bytes, template edit: another template's signature edited, "
                      "and its changed values", out)
        self.assertEqual(edit_lines(out), [
            "            base template 3, 2 edits",
            '            edit 1      keep 9, cut 1, add 4 "temp"',
            '            edit 2      keep 11, cut 1, add 1 "z"',
            "            mask 0x02 (1 byte), 1 changed value",
            '            value 1   "22"',
        ])
        self.assertIn("crc-8       0x", out)

    def test_the_signature_after_the_edits_with_the_registry(self):
        code, out = inspect(frame(EDIT, DEVICE, 4, 1700000001000, EDIT_BODY), "--registry", str(self.root))
        self.assertEqual(code, 0, out)
        self.assertEqual(edit_lines(out)[3:], [
            "            base        n.s.{TS}|t>{0}:{1}|&u4pruy|",
            "            edited      n.s.{TS}|temp>{0}:{1}|&u4pruz|",
            "            mask 0x02 (1 byte), 1 changed value",
            '            value 1   "22"  temp value',
        ])

    def test_edits_a_receiver_refuses(self):
        # (body, the line that says why, whether the edits give a signature), read against
        # the registry's base of 23 bytes.
        cases = [
            (bytes([3, 1, 0, 0, 3]) + b"ab", "            does not read (edit 1 of 1 adds 3 bytes, past the end of the "
                                             "body): a receiver refuses it", False),
            (bytes([3, 1, 0x80]), "            does not read (edit 1 of 1: a length does not read): a receiver "
                                  "refuses it", False),
            (bytes([3, 1, 20, 4, 0, 0]), "            edit 1 runs past the end of template 3's signature (23 bytes): "
                                         "a receiver refuses it", False),
            (bytes([3, 0]) + b"\x01", "            does not read for template 3 with 2 values: a receiver refuses it",
             True),
            (bytes([9, 0, 0]), "            (registry: device 7 has no template 9)", False),
        ]
        for body, line, rebuilt in cases:
            with self.subTest(body=body.hex()):
                code, out = inspect(frame(EDIT, DEVICE, 4, 1700000001000, body), "--registry", str(self.root))
                self.assertEqual(code, 0, out)  # both checksums hold
                self.assertIn(line + "\n", out)
                self.assertEqual("\n            edited      " in out, rebuilt)

    def test_other_packets_are_shown_as_before(self):
        """The edit's view takes nothing from the others: a heartbeat line for line, and
        the command after the signed edit (238), still no data command."""
        _, out = inspect(HEARTBEAT)
        self.assertEqual(out, (
            "packet      16 bytes\n"
            "command     127  DATA_HEART\n"
            "route       1 hop: 305419896 (last is the source)\n"
            "template    24\n"
            "timestamp   1700000000000  2023-11-14 22:13:20.000 UTC (read as milliseconds)\n"
            "body        0 bytes, heartbeat: no value changed\n"
            "crc-8       0x00  ok\n"
            "            the body's CRC-8: a plain packet, or a state check that happens to equal it\n"
            "crc-16      0x5fe7  ok\n"))
        _, out = inspect(frame(0xEF, DEVICE, 4, 1700000001000, EDIT_BODY))
        self.assertIn("command     239  not a data command\n", out)
        self.assertIn(f"body        {len(EDIT_BODY)} bytes, not a data packet\n", out)


def state_check(sig: bytes, values: list[bytes], timestamp: int) -> int:
    """The state check of a template after a packet of that timestamp, bit by bit
    (docs/protocol.md, "State checks")."""
    def record(text: bytes) -> bytes:
        r = bytes([len(text) % 256]) + text
        return r + bytes(-len(r) % 8)

    def murmur_finish(x: int) -> int:
        x = (x ^ (x >> 16)) * 0x85EBCA6B % 2**32
        x = (x ^ (x >> 13)) * 0xC2B2AE35 % 2**32
        return x ^ (x >> 16)

    crc = 0xFFFFFFFF
    for byte in record(sig) + b"".join(record(v) for v in values):
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x82F63B78 if crc & 1 else crc >> 1
    return murmur_finish(crc ^ 0xFFFFFFFF ^ murmur_finish((timestamp % 2**32) ^ (timestamp >> 32))) & 0xFF


class DecodeEditTest(unittest.TestCase):
    # The worked full packet's template 24 with sensor "t1" renamed "t2" and its value set to
    # "z0", taught as template 25.
    RENAME = bytes([24, 1, 14, 1, 1]) + b"2" + b"\x02" + b"\x02z0"

    def test_an_edit_teaches_its_template_and_an_unknown_base_asks_for_a_full_packet(self):
        edit = frame(EDIT, 305419896, 25, 1700000001000, self.RENAME)
        beat = frame(127, 305419896, 25, 1700000002000, b"")
        orphan = frame(EDIT, DEVICE, 5, 1700000001000, bytes([3, 0, 0]))
        data = b"\n".join(base64.b64encode(p) for p in (FULL_PACKET, orphan, edit, beat, HEARTBEAT))
        r = tavkin("decode", "--ctx", "91", "--no-state-check", stdin=data)
        self.assertEqual(r.returncode, 0, r.stderr)
        answers = [json.loads(a) for a in r.stdout.splitlines()]
        self.assertEqual(len(answers), 5)
        self.assertEqual((answers[1]["aid"], answers[1]["error"]), (DEVICE, "fusion_receive_apply_failed"))
        for a in answers[2:4]:
            self.assertEqual((a["s1_id"], a["s1_v"], a["s2_id"]), ("t2", 0.217, "h"))  # "z0" = 2170 in Base62
        self.assertEqual(answers[4]["s1_id"], "t1")  # the base is left as it was
        self.assertIn(f"1 packet(s) of templates this receiver does not know; ask device(s) {DEVICE} for a full packet",
                      r.stderr.decode())

    def test_an_edit_of_a_known_base_that_does_not_apply_is_not_a_command_refused(self):
        """Refused as a packet its template cannot take, or as an unknown template: either
        way a line naming the device, and the packets after it are still decoded."""
        past = frame(EDIT, 305419896, 25, 1700000001000, bytes([24, 1, 200, 0, 0, 0]))
        data = b"\n".join(base64.b64encode(p) for p in (FULL_PACKET, past, HEARTBEAT))
        r = tavkin("decode", "--ctx", "92", "--no-state-check", stdin=data)
        self.assertEqual(r.returncode, 0, r.stderr)
        answers = [json.loads(a) for a in r.stdout.splitlines()]
        self.assertEqual(answers[1].get("aid"), 305419896, answers[1])
        self.assertIn(answers[1]["error"], ("not_applicable", "fusion_receive_apply_failed"))
        self.assertEqual(answers[2]["__packet_meta__"]["cmd"], 127)

    def test_inspect_checks_an_edits_state_check_against_the_registry(self):
        """Against the base a receiver saved, the new template's state check holds and any
        other byte that is no CRC-8 is a mismatch (exit status 1)."""
        sig = b"node7.1.{TS}|t2>\x01:\x01|h>\x01:\x01|d>\x01:\x01|"
        values = [b"0.c1", b"z0", b"0.m/s2", b"q0U", b"0.1,km", b"-c"]
        good = state_check(sig, values, 1700000001000)
        self.assertEqual(state_check(b"d1.1.{TS}|t>\x01:\x01|", [b"ok", b"42"], 1700000000000), 0xFC)  # the documented one
        with tempfile.TemporaryDirectory() as root:
            r = tavkin("decode", "--registry", root, "--no-state-check", stdin=base64.b64encode(FULL_PACKET))
            self.assertEqual(r.returncode, 0, r.stderr)
            bad = next(b for b in range(256) if b not in (good, crc8(self.RENAME)))
            for check, line, status in ((good, "the check holds against template 25 (an edit of template 24)", 0),
                                        (bad, "MISMATCH: template 25 (an edit of template 24)", 1)):
                packet = frame(EDIT, 305419896, 25, 1700000001000, self.RENAME)
                packet = with_check(packet, check)
                code, out = inspect(packet, "--registry", root)
                self.assertEqual(code, status, out)
                self.assertIn(line, out)
                self.assertIn("edited      node7.1.{TS}|t2>{0}:{1}|h>{2}:{3}|d>{4}:{5}|", out)


if __name__ == "__main__":
    unittest.main()
