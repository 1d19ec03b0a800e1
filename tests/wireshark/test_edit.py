"""The dissector on template edit packets built here byte by byte: a base template taught by
a full packet, an edit of it that teaches a new template, and heartbeats and differences of
both after it, with every state check computed here over the signature the edits give; an
edit whose base the capture never showed; and edits a receiver refuses. The base signature
comes from the library's own decomposition. Skips when tshark is not installed."""
import os
import pathlib
import random
import tempfile
import unittest

import tavkin

from test_dissector import PORT, SKIP_REASON, TSHARK, tshark, udp_over_ipv4, with_trailer, write_pcap
from test_state_check import state_check

FULL, HEART, DIFF, EDIT = 63, 127, 170, 237
T0 = 1_700_000_000_000
AID = 900


def varint(n: int) -> bytes:
    out = bytearray()
    while True:
        out.append(n & 0x7F | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            return bytes(out)


def edit_body(base: int, edits: list[tuple[int, int, bytes]], values: bytes) -> bytes:
    """The body: base template, edit count, (keep, cut, added) each, then the values part."""
    body = bytes([base, len(edits)])
    for keep, cut, added in edits:
        body += varint(keep) + varint(cut) + varint(len(added)) + added
    return body + values


def values_part(n: int, changes: dict[int, bytes]) -> bytes:
    """A mask of ceil(n/8) bytes (value i = bit i counted from the last byte's lowest), then
    each changed value with its length byte, in increasing position."""
    mask = sum(1 << i for i in changes).to_bytes((n + 7) // 8, "big")
    return mask + b"".join(bytes([len(changes[i])]) + changes[i] for i in sorted(changes))


def apply_edits(sig: bytes, edits: list[tuple[int, int, bytes]]) -> bytes:
    out, pos = b"", 0
    for keep, cut, added in edits:
        assert pos + keep + cut <= len(sig)
        out += sig[pos:pos + keep] + added
        pos += keep + cut
    return out + sig[pos:]


def shown(sig: bytes) -> str:
    """A signature as the dissector shows it (ASCII texts only): slots numbered, other
    control bytes escaped."""
    out, slot = "", 0
    for b in sig:
        if b == 1:
            out += "{%d}" % slot
            slot += 1
        else:
            out += f"\\x{b:02x}" if b < 0x20 else chr(b)
    return out


def packet(cmd: int, tid: int, ts: int, body: bytes, check: int | None = None) -> bytes:
    """From device AID over one hop; the byte after the body is its CRC-8 unless given."""
    head = bytes([cmd, 1]) + AID.to_bytes(4, "big") + bytes([tid]) + ts.to_bytes(6, "big")
    return with_trailer(head + body + bytes([tavkin.crc8(body) if check is None else check]))


def checked(cmd: int, tid: int, ts: int, body: bytes, sig: bytes, values: list[bytes]) -> bytes:
    """A packet carrying the state check of the template (sig, values) after it, which
    must not equal the body's CRC-8, so that the dissector reads it as a state check."""
    check = state_check(sig, values, ts)
    assert check != tavkin.crc8(body), "pick another timestamp"
    return packet(cmd, tid, ts, body, check)


def dissect(packets: list[bytes], *options: str, heuristic: bool = False):
    with tempfile.TemporaryDirectory() as root:
        capture = pathlib.Path(root) / "edit.pcap"
        write_pcap(capture, [udp_over_ipv4(bytes([10, 0, 0, 9]), p) for p in packets])
        decode_as = () if heuristic else ("-d", f"udp.port=={PORT},tavkin")
        frames, text, stderr = tshark(capture, pathlib.Path(root), *decode_as, *options)
    assert "Lua" not in stderr + text, stderr
    assert len(frames) == len(packets)
    return frames


def fields(frame: dict[str, list[str]]) -> dict[str, list[str]]:
    return {k: v for k, v in frame.items() if k.startswith("tavkin.") or k == "_ws.expert.message"}


BASE_TEXT = b"n.s.AYvP5WgA|t>0.C:21|h>0.%:40|&u4pruy|"


@unittest.skipUnless(TSHARK, SKIP_REASON)
class EditTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        base = tavkin.decompose(BASE_TEXT)
        cls.base_sig, cls.base_values = base.sig, base.values
        sig = cls.base_sig
        # Sensor "t" renamed "temp", the geohash's last letter changed, a segment added.
        cls.edits = [(sig.index(b"t>"), 1, b"temp"), (sig.index(b"u4pruy") + 5 - sig.index(b"t>") - 1, 1, b"z|p>\x01"),
                     (0, 0, b":\x01")]
        cls.new_sig = apply_edits(sig, cls.edits)
        cls.new_values = [cls.base_values[0], b"22", *cls.base_values[2:]]
        cls.edit_body = edit_body(3, cls.edits, values_part(4, {1: b"22"}))

    def test_the_edited_signature_sanity(self):
        self.assertEqual(self.base_sig, b"n.s.{TS}|t>\x01:\x01|h>\x01:\x01|&u4pruy|")
        self.assertEqual(self.new_sig, b"n.s.{TS}|temp>\x01:\x01|h>\x01:\x01|&u4pruz|p>\x01:\x01|")

    def capture(self, edit_check: int | None = None) -> list[bytes]:
        """The base's full packet, the edit (template 4), then a heartbeat and a
        difference of template 4 and a heartbeat of the base, each with its state check."""
        new_values = list(self.new_values)
        edit = checked(EDIT, 4, T0 + 1000, self.edit_body, self.new_sig, new_values)
        if edit_check is not None:
            edit = packet(EDIT, 4, T0 + 1000, self.edit_body, edit_check)
        beat = checked(HEART, 4, T0 + 2000, b"", self.new_sig, new_values)
        new_values[0] = b"1.C"
        diff = checked(DIFF, 4, T0 + 3000, values_part(4, {0: b"1.C"}), self.new_sig, new_values)
        base_beat = checked(HEART, 3, T0 + 4000, b"", self.base_sig, self.base_values)
        return [packet(FULL, 3, T0, BASE_TEXT), edit, beat, diff, base_beat]

    def test_an_edit_teaches_the_template_its_state_check_is_checked_against(self):
        packets = self.capture()
        frames = dissect(packets)
        edit = frames[1]
        self.assertEqual((edit["tavkin.cmd.name"], edit["tavkin.cmd.base"], edit["tavkin.cmd.secure"]),
                         (["DATA_EDIT"], ["237"], ["0"]))
        self.assertNotIn("tavkin.not_data", edit)
        self.assertEqual((edit["tavkin.edit.base"], edit["tavkin.edit.count"]), (["3"], ["3"]))
        self.assertEqual(edit["tavkin.edit.keep"], [str(k) for k, _, _ in self.edits])
        self.assertEqual(edit["tavkin.edit.cut"], [str(c) for _, c, _ in self.edits])
        self.assertEqual(edit["tavkin.edit.add_len"], [str(len(a)) for _, _, a in self.edits])
        self.assertEqual(edit["tavkin.edit.added"], ["temp", "z|p>\\x01", ":\\x01"])
        self.assertEqual(edit["tavkin.edit"], ["keep 9, cut 1, add 4 \"temp\"", "keep 17, cut 1, add 5 \"z|p>\\x01\"",
                                               "keep 0, cut 0, add 2 \":\\x01\""])
        self.assertEqual(edit["tavkin.edit.base_signature"], [shown(self.base_sig)])
        self.assertEqual(edit["tavkin.edit.signature"], [shown(self.new_sig)])
        self.assertEqual((edit["tavkin.diff.template_values"], edit["tavkin.diff.mask"], edit["tavkin.diff.changed"]),
                         (["4"], ["02"], ["1"]))
        self.assertEqual((edit["tavkin.diff.position"], edit["tavkin.diff.value"]), (["1"], ["22"]))
        self.assertNotIn("tavkin.diff.guessed", edit)
        # Every state check holds: the edit's and the new template's against the edited
        # signature, the base's against the base, which the edit left as it was.
        for i in range(1, 5):
            with self.subTest(packet=i):
                f = frames[i]
                self.assertEqual(f["tavkin.state_check.computed"], [f"0x{packets[i][-3]:02x}"])
                self.assertEqual(f["tavkin.state_check.status"], ["1"])
                self.assertNotIn("tavkin.state_check.bad", f)
        for f in frames:
            self.assertFalse({"tavkin.malformed", "tavkin.edit.unreadable", "tavkin.edit.past_base",
                              "tavkin.edit.base_unknown", "tavkin.diff.unreadable"} & f.keys())

    def test_heuristic_and_second_pass_show_the_same(self):
        packets = self.capture()
        frames = [fields(f) for f in dissect(packets)]
        self.assertEqual([fields(f) for f in dissect(packets, heuristic=True)], frames)
        self.assertEqual([fields(f) for f in dissect(packets, "-2")], frames)

    def test_an_edit_whose_state_check_does_not_hold(self):
        """A plain receiver learns the template all the same: the heartbeat after it holds."""
        good = state_check(self.new_sig, self.new_values, T0 + 1000)
        wrong = next(b for b in range(256) if b not in (good, tavkin.crc8(self.edit_body)))
        packets = self.capture(edit_check=wrong)
        frames = dissect(packets)
        self.assertEqual((frames[1]["tavkin.state_check.computed"], frames[1]["tavkin.state_check.status"]),
                         ([f"0x{good:02x}"], ["0"]))
        self.assertIn("tavkin.state_check.bad", frames[1])
        self.assertEqual([f["tavkin.state_check.status"] for f in frames[2:]], [["1"]] * 3)

    def test_an_edit_of_a_base_the_capture_did_not_show(self):
        """Its edits and values part are shown (the mask length guessed), its check and the
        later ones of its template are not judged."""
        packets = self.capture()[1:4]
        frames = dissect(packets)
        edit = frames[0]
        self.assertIn("tavkin.edit.base_unknown", edit)
        self.assertIn("tavkin.diff.guessed", edit)
        self.assertEqual(edit["tavkin.edit.added"], ["temp", "z|p>\\x01", ":\\x01"])
        self.assertEqual((edit["tavkin.diff.mask"], edit["tavkin.diff.position"]), (["02"], ["1"]))
        for f in frames:
            self.assertNotIn("tavkin.edit.signature", f)
            self.assertIn("tavkin.state_check.unverified", f)
            self.assertNotIn("tavkin.state_check.computed", f)


@unittest.skipUnless(TSHARK, SKIP_REASON)
class RefusedEditTest(unittest.TestCase):
    """Edits a receiver refuses: each is shown with its fault, and a heartbeat of the template
    it names after it is not judged (nothing was learnt)."""

    SIG_LEN = len(b"n.s.{TS}|t>\x01:\x01|")  # of BASE below
    BASE = b"n.s.AYvP5WgA|t>0.C:21|"
    # (body, the expert it shows)
    CASES = [
        (edit_body(3, [(SIG_LEN, 1, b"x")], b"\x00"), "tavkin.edit.past_base"),       # cuts past the end
        (edit_body(3, [(5, 0, b""), (SIG_LEN - 4, 0, b"")], b"\x00"), "tavkin.edit.past_base"),
        (bytes([3, 1, 0, 0, 5]) + b"abc", "tavkin.edit.unreadable"),                 # adds past the body
        (bytes([3, 1, 0x80, 0x80, 0x80, 0x80, 0x80, 0]), "tavkin.edit.unreadable"),   # a 6-byte varint
        (bytes([3, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0, 0]), "tavkin.edit.unreadable"),  # 2^33 - 1
        (bytes([3, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0, 0]), "tavkin.edit.past_base"),  # 2^32 - 1 reads
        (bytes([3, 2, 0, 0, 0]), "tavkin.edit.unreadable"),                          # one edit of two
        (bytes([3]), "tavkin.edit.unreadable"),                                      # no edit count
        (edit_body(3, [], b"\x01"), "tavkin.diff.unreadable"),                        # a change, no value
    ]

    def test_refused_edits(self):
        packets = [packet(FULL, 3, T0, self.BASE)]
        for i, (body, _) in enumerate(self.CASES):
            packets += [packet(EDIT, 10 + i, T0 + 1000 * i, body, 0x5A ^ tavkin.crc8(body)),
                        packet(HEART, 10 + i, T0 + 1000 * i + 500, b"", 0xA5)]
        frames = dissect(packets)
        for i, (body, expert) in enumerate(self.CASES):
            edit, beat = frames[1 + 2 * i], frames[2 + 2 * i]
            with self.subTest(case=i, body=body.hex()):
                self.assertIn(expert, edit)
                # Edits that apply give a signature even when the values part fails.
                self.assertEqual("tavkin.edit.signature" in edit, expert == "tavkin.diff.unreadable")
                self.assertNotIn("tavkin.state_check.computed", edit)
                self.assertNotIn("tavkin.state_check.computed", beat)
                self.assertIn("tavkin.state_check.unverified", beat)

    def test_an_empty_edit_copies_the_base(self):
        """No edit and no change: the new template is the base under another number."""
        sig, values = tavkin.decompose(self.BASE)[1:]
        body = edit_body(3, [], b"\x00")
        packets = [packet(FULL, 3, T0, self.BASE), checked(EDIT, 7, T0 + 1000, body, sig, values),
                   checked(HEART, 7, T0 + 2000, b"", sig, values)]
        frames = dissect(packets)
        self.assertEqual(frames[1]["tavkin.edit.signature"], [shown(sig)])
        self.assertEqual([f["tavkin.state_check.status"] for f in frames[1:]], [["1"], ["1"]])


@unittest.skipUnless(TSHARK, SKIP_REASON)
class RandomEditTest(unittest.TestCase):
    def test_random_edits_are_followed(self):
        """Seeded random bases and edits (slots added and cut, several edits, values
        changed): the dissector shows the signature the edits give and each edit's and the
        following heartbeat's state check holds."""
        seed = int(os.environ.get("TAVKIN_TEST_SEED", random.randrange(1 << 32)))
        print(f"random edits with TAVKIN_TEST_SEED={seed}")
        rng = random.Random(seed)
        packets, expected = [], []
        for k in range(40):
            tid, ts = k % 7, T0 + 10_000 * k
            readings = rng.randrange(1, 9)
            text = b"d.s.AYvP5WgA|" + b"".join(b"r%d>0.C:%d|" % (i, rng.randrange(100)) for i in range(readings))
            if rng.random() < 0.5:
                text += b"&" + bytes(rng.choice(b"0123456789bcdefg") for _ in range(rng.randrange(1, 9))) + b"|"
            base = tavkin.decompose(text)
            edits, pos = [], 0
            for _ in range(rng.randrange(4)):
                keep = rng.randrange(len(base.sig) - pos + 1)
                cut = rng.randrange(len(base.sig) - pos - keep + 1)
                edits.append((keep, cut, bytes(rng.choice(b"ab>:|\x01") for _ in range(rng.randrange(6)))))
                pos += keep + cut
            n = len(base.values)
            changes = {i: b"%d" % rng.randrange(1000) for i in range(n) if rng.random() < 0.3}
            sig = apply_edits(base.sig, edits)
            values = [changes.get(i, v) for i, v in enumerate(base.values)]
            body = edit_body(tid, edits, values_part(n, changes))
            new_tid = (tid + 1 + rng.randrange(3)) % 7
            # Checks that happen to equal the body's CRC-8 read as that; the capture keeps
            # only packets whose check reads as a state check.
            edit_check, beat_check = state_check(sig, values, ts + 1), state_check(sig, values, ts + 2)
            if edit_check == tavkin.crc8(body) or beat_check == 0:
                continue
            packets += [packet(FULL, tid, ts, text), packet(EDIT, new_tid, ts + 1, body, edit_check),
                        packet(HEART, new_tid, ts + 2, b"", beat_check)]
            expected.append(shown(sig))
        frames = dissect(packets)
        for k, sig in enumerate(expected):
            edit, beat = frames[3 * k + 1], frames[3 * k + 2]
            with self.subTest(seed=seed, case=k):
                self.assertEqual(edit["tavkin.edit.signature"], [sig])
                self.assertEqual(edit["tavkin.state_check.status"], ["1"])
                self.assertEqual(beat["tavkin.state_check.status"], ["1"])


if __name__ == "__main__":
    unittest.main()
