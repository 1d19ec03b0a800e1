"""The dissector on signed packets that the library made: each secure command (a signed
template edit too) of a device whose key comes from a master key, of a device with its own
key file and of a key id the dissector has no key for; a tampered one; and seeded random
byte changes, whose tag status must be the library's verdict (vm_packet_tag_v1 under the key
the key directory gives). Skips when tshark is not installed."""
import os
import pathlib
import random
import tempfile
import unittest

import tavkin
from tavkin._lib import lib

from test_dissector import PORT, SKIP_REASON, TSHARK, tshark, udp_over_ipv4, write_pcap

MASTER_0 = bytes(range(32))
DEVICE_77_KID_1 = bytes(range(100, 116))
MASTER_2 = bytes(range(200, 232))
VERIFIED, DOES_NOT_VERIFY, NO_KEY = "1", "0", "2"
TEXTS = ["node7.1.AYvP5WgA|t1>0.c1:yG|h>0.m/s2:q0U|d>0.1,km:-c|&u4pruyd|",   # full
         "node7.1.AYvP5WhA|t1>0.c1:yG|h>0.m/s2:q0U|d>0.1,km:-c|&u4pruyd|",   # heartbeat
         "node7.1.AYvP5WiA|t1>0.c1:yQ|h>0.m/s2:q0U|d>0.1,km:-c|&u4pruyd|",   # difference
         "node7.1.AYvP5WjA|t1>0.c1:yQ|h>0.m/s2:q0U|d>0.1,km:-c|&u4pruzq|"]   # template edit


def write_keys(directory: pathlib.Path, files: dict[str, bytes]) -> pathlib.Path:
    directory.mkdir()
    for name, key in files.items():
        fd = os.open(directory / name, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(key.hex() + "\n")
    return directory


def signed_stream(ctx_id: int, keys: pathlib.Path, aid: int) -> list[bytes]:
    ctx = tavkin.Context(ctx_id, keys=keys, template_edits=True)
    return [ctx.run(f"{aid};{text}") for text in TEXTS]


def device_key(master: bytes, aid: int) -> bytes:
    out = bytes(16)
    assert lib.vm_device_key_v1(master, 32, aid, out, 16) == 16
    return out


def library_verdict(packet: bytes) -> str:
    """The tag status that the dissector's key directory (master 0, device 77 under key id 1)
    should give, by the library's own tag."""
    kid, aid = packet[2], int.from_bytes(packet[10:14], "big")
    key = device_key(MASTER_0, aid) if kid == 0 else DEVICE_77_KID_1 if (aid, kid) == (77, 1) else None
    if key is None:
        return NO_KEY
    tag = bytes(7)
    assert lib.vm_packet_tag_v1(key, 16, packet, len(packet), tag, 7) == 7
    return VERIFIED if tag == packet[3:10] else DOES_NOT_VERIFY


def with_crc(packet: bytes) -> bytes:
    return packet[:-2] + tavkin.crc16(packet[:-2]).to_bytes(2, "big")


@unittest.skipUnless(TSHARK, SKIP_REASON)
class SignedPacketTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        root = pathlib.Path(cls.tmp.name)
        cls.config = root / "wireshark-config"
        cls.config.mkdir()
        cls.dissector_keys = write_keys(root / "dissector-keys", {"master-0.key": MASTER_0,
                                                                  "device-77-1.key": DEVICE_77_KID_1})
        by_master = signed_stream(7_600_001, write_keys(root / "m0", {"master-0.key": MASTER_0}), 305419896)
        by_device = signed_stream(7_600_002, write_keys(root / "d77", {"device-77-1.key": DEVICE_77_KID_1}), 77)
        unknown = signed_stream(7_600_003, write_keys(root / "m2", {"master-2.key": MASTER_2}), 78)
        diff = by_master[2]
        tampered = with_crc(diff[:-4] + bytes([diff[-4] ^ 0x20]) + diff[-3:])
        seed = 606
        print(f"seed {seed}")
        rng = random.Random(seed)
        mutated = []
        for _ in range(40):
            p = bytearray(rng.choice(by_master + by_device))
            p[rng.randrange(2, len(p) - 2)] ^= 1 << rng.randrange(8)  # keeps command and route count
            mutated.append(with_crc(bytes(p)))
        cls.cases = ([(p, VERIFIED) for p in by_master + by_device] + [(p, NO_KEY) for p in unknown]
                     + [(tampered, DOES_NOT_VERIFY)] + [(p, library_verdict(p)) for p in mutated])
        capture = root / "signed.pcap"
        write_pcap(capture, [udp_over_ipv4(bytes([10, 0, 0, 9]), p) for p, _ in cls.cases])
        cls.frames, cls.json_text, cls.stderr = tshark(capture, cls.config, "-d", f"udp.port=={PORT},tavkin",
                                                       "-o", f"tavkin.keys_dir:{cls.dissector_keys}")
        cls.keyless_frames, _, cls.keyless_stderr = tshark(capture, cls.config, "-d", f"udp.port=={PORT},tavkin")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_library_made_every_signed_command(self):
        self.assertEqual([p[0] for p, _ in self.cases[:4]], [64, 128, 171, 238])
        self.assertNotIn("Lua", self.stderr + self.keyless_stderr)
        self.assertNotIn("Lua Error", self.json_text)

    def test_route_shows_key_id_tag_and_source(self):
        for i, ((p, _), f) in enumerate(zip(self.cases, self.frames)):
            with self.subTest(packet=i):
                aid = int.from_bytes(p[10:14], "big")
                self.assertEqual(f["tavkin.auth.kid"], [str(p[2])])
                self.assertEqual(f["tavkin.auth.tag"], [p[3:10].hex(":")])
                self.assertEqual(f["tavkin.route.aid"], [str(aid)])  # entries 0 and 1 are no devices
                self.assertEqual(f["tavkin.source_aid"], [str(aid)])
                self.assertEqual(f["tavkin.tid"], [str(p[14])])
                self.assertEqual(f["tavkin.cmd.base"], [str({64: 63, 128: 127, 171: 170, 238: 237}[p[0]])])
        self.assertIn("tavkin.edit.base", self.frames[3])  # a signed edit reads as an edit
        self.assertIn("tavkin.edit.signature", self.frames[3])

    def test_tag_status_and_expert_info_with_and_without_the_key_directory(self):
        for i, ((p, expected), f, keyless) in enumerate(zip(self.cases, self.frames, self.keyless_frames)):
            with self.subTest(packet=i, expected=expected):
                self.assertEqual(f["tavkin.auth.tag.status"], [expected])
                self.assertEqual("tavkin.auth.tag.bad" in f, expected == DOES_NOT_VERIFY)
                self.assertEqual("tavkin.auth.tag.no_key" in f, expected == NO_KEY)
                self.assertEqual(keyless["tavkin.auth.tag.status"], [NO_KEY])
                self.assertNotIn("tavkin.auth.tag.bad", keyless)
                self.assertNotIn("tavkin.auth.tag.no_key", keyless)
        statuses = [s for _, s in self.cases]
        self.assertGreater(statuses.count(DOES_NOT_VERIFY), 10)
        self.assertGreaterEqual(statuses.count(NO_KEY), 4)


if __name__ == "__main__":
    unittest.main()
