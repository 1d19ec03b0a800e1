"""Signed packets through the package: Sender, Receiver and Context with keys=, and
set_context_keys. A keyed sender and receiver carry the moving fleet as the plain road does;
a forged, tampered, unsigned or replayed packet raises NotAuthenticated and changes nothing;
a receiver without keys reads signed packets as their plain variants; the Receiver answers as
the decompress export does. Each test uses its own context numbers (contexts, and their
keys, are process-wide)."""
import itertools
import os
import pathlib
import tempfile
import unittest

import tavkin
from tavkin import Context, NotAuthenticated, Receiver, Sender, TavkinError
from tavkin._lib import lib
from test_tavkin_native import SEED, MovingFleet, compressor, export_decompress, typed_json

_ctx = itertools.count(760_000)
MASTER_0 = "a" * 64
MASTER_1 = "b" * 62 + "01"
SIGNED_EDIT = 238  # the signed form of a template edit (237)
SECURE = {63: 64, 127: 128, 170: 171, 237: SIGNED_EDIT}


def fresh_ctx() -> int:
    return next(_ctx)


class KeyDir:
    """A temporary key directory of (file name, hex key) pairs, each owner-only."""

    def __init__(self, files: dict[str, str], mode: int = 0o600):
        self._tmp = tempfile.TemporaryDirectory(prefix="tavkin-keys-")
        self.path = pathlib.Path(self._tmp.name)
        for name, key in files.items():
            fd = os.open(self.path / name, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write(key + "\n")
            os.chmod(self.path / name, mode)

    def cleanup(self) -> None:
        self._tmp.cleanup()


def keys_dir(test: unittest.TestCase, files: dict[str, str], mode: int = 0o600) -> pathlib.Path:
    d = KeyDir(files, mode)
    test.addCleanup(d.cleanup)
    return d.path


def without_signing(answer: dict) -> dict:
    """The answer as the plain road gives it: the command and "secure" are all that differ."""
    meta = {k: v for k, v in answer["__packet_meta__"].items() if k not in ("cmd", "secure")}
    return {**answer, "__packet_meta__": meta}


def with_crc(packet: bytes) -> bytes:
    """The packet with its CRC-16 made right again, so that only the tag can refuse it."""
    body = packet[:-2]
    return body + tavkin.crc16(body).to_bytes(2, "big")


def device_key(master_hex: str, aid: int) -> bytes:
    out = bytes(16)
    assert lib.vm_device_key_v1(bytes.fromhex(master_hex), 32, aid, out, 16) == 16
    return out


def expected_tag(key: bytes, packet: bytes) -> bytes:
    out = bytes(7)
    assert lib.vm_packet_tag_v1(key, 16, packet, len(packet), out, 7) == 7
    return out


class RoundTripTest(unittest.TestCase):
    def test_moving_fleet_signed_equals_plain_and_the_export(self):
        """Every packet of the keyed road verifies, carries the tag the library computes for
        the device's key, and answers as the plain road's packet does (apart from the command
        and "secure"); the decompress export on a keyed context and a Receiver without keys
        answer alike."""
        keys = keys_dir(self, {"master-0.key": MASTER_0})
        comp = compressor()
        signed_tx = Sender(comp, ctx_id=fresh_ctx(), keys=keys, template_edits=True)
        plain_tx = Sender(comp, ctx_id=fresh_ctx(), template_edits=True)
        signed_rx = Receiver(ctx_id=fresh_ctx(), keys=keys)
        plain_rx = Receiver(ctx_id=fresh_ctx())
        unkeyed_rx = Receiver(ctx_id=fresh_ctx())
        export_ctx = Context(fresh_ctx(), keys=keys, state_check=True).ctx_id
        commands = set()
        for aid, fact, _ in MovingFleet(SEED + 31).stream(700):
            signed, plain = signed_tx.send(fact, aid), plain_tx.send(fact, aid)
            self.assertEqual(signed[0], SECURE[plain[0]])
            self.assertEqual(signed[1], 3)  # route: [kid, tag0..2][tag3..6][aid]
            self.assertEqual(signed[2], 0)  # kid
            self.assertEqual(signed[10:14], aid.to_bytes(4, "big"))
            self.assertEqual(signed[3:10], expected_tag(device_key(MASTER_0, aid), signed))
            self.assertEqual(len(signed), len(plain) + 8)
            commands.add(signed[0])
            got = signed_rx.receive(signed)
            self.assertTrue(got["__packet_meta__"]["secure"])
            self.assertEqual(typed_json(without_signing(got)), typed_json(without_signing(plain_rx.receive(plain))))
            self.assertEqual(typed_json(got), typed_json(export_decompress(export_ctx, signed)))
            self.assertEqual(typed_json(unkeyed_rx.receive(signed)), typed_json(got))
        self.assertLessEqual({64, 128, SIGNED_EDIT}, commands)

    def test_context_run_signs_and_context_decompress_verifies(self):
        keys = keys_dir(self, {"device-305419896-4.key": "0f" * 16})
        sender, receiver = Context(fresh_ctx(), keys=keys), Context(fresh_ctx(), keys=keys)
        text = "305419896;node7.1.AYvP5WgA|t1>0.c1:yG|"
        packet = sender.run(text)
        self.assertEqual(packet[:3], bytes([64, 3, 4]))
        self.assertEqual(packet[3:10], expected_tag(bytes.fromhex("0f" * 16), packet))
        self.assertEqual(receiver.decompress(packet)["__packet_meta__"]["cmd"], 64)
        with self.assertRaises(tavkin.RequestError) as e:  # a device the keys do not cover
            sender.run("7;node7.1.AYvP5WgA|t1>0.c1:yG|")
        self.assertEqual(e.exception.error, "not_authenticated")


class RefusalTest(unittest.TestCase):
    def test_forged_tampered_unsigned_and_replayed_packets_change_nothing(self):
        """Bad packets slipped into a stream: each raises NotAuthenticated naming its device
        and template, and the receiver then answers every genuine packet exactly as a twin
        that never saw the bad ones."""
        keys = keys_dir(self, {"master-0.key": MASTER_0})
        thief_keys = keys_dir(self, {"master-0.key": MASTER_1})
        comp = compressor()
        tx = Sender(comp, ctx_id=fresh_ctx(), keys=keys, state_check=True)
        thief = Sender(comp, ctx_id=fresh_ctx(), keys=thief_keys, state_check=True)
        plain = Sender(comp, ctx_id=fresh_ctx(), state_check=True)
        rx = Receiver(ctx_id=fresh_ctx(), keys=keys)
        twin = Receiver(ctx_id=fresh_ctx(), keys=keys)
        export_ctx = fresh_ctx()
        tavkin.set_context_keys(export_ctx, keys)
        previous: dict[int, bytes] = {}
        refused = {"forged": 0, "tampered": 0, "unsigned": 0, "replayed": 0, "other kid": 0}
        for i, (aid, fact, _) in enumerate(MovingFleet(SEED + 41).stream(500)):
            packet = tx.send(fact, aid)
            bad: dict[str, bytes] = {
                "forged": thief.send(fact, aid),
                "unsigned": plain.send(fact, aid),
                "tampered": with_crc(packet[:-4] + bytes([packet[-4] ^ 0x01]) + packet[-3:]),
                "other kid": with_crc(packet[:2] + b"\x01" + packet[3:]),
            }
            if aid in previous:
                bad["replayed"] = previous[aid]
            for kind, forgery in bad.items():
                if i % 5 and kind != "replayed":
                    continue  # every fifth fact gets all kinds; replays come always
                with self.subTest(i=i, kind=kind):
                    with self.assertRaises(NotAuthenticated) as e:
                        rx.receive(forgery)
                    header = tavkin.parse_header(forgery)
                    self.assertEqual((e.exception.aid, e.exception.tid), (aid, header.tid))
                    self.assertEqual(e.exception.answer, export_decompress(export_ctx, forgery))
                    refused[kind] += 1
            got = rx.receive(packet)
            self.assertEqual(typed_json(got), typed_json(twin.receive(packet)))
            self.assertEqual(typed_json(got), typed_json(export_decompress(export_ctx, packet)))
            previous[aid] = packet
        self.assertTrue(all(n > 0 for n in refused.values()), refused)

    def test_the_receiver_survives_a_bad_packet_with_a_bad_crc_as_a_checksum_error(self):
        keys = keys_dir(self, {"master-0.key": MASTER_0})
        tx = Sender(compressor(), ctx_id=fresh_ctx(), keys=keys)
        rx = Receiver(ctx_id=fresh_ctx(), keys=keys)
        aid, fact, _ = next(MovingFleet(SEED).stream(1))
        packet = tx.send(fact, aid)
        with self.assertRaises(tavkin.ChecksumError):
            rx.receive(packet[:3] + bytes([packet[3] ^ 0x80]) + packet[4:])
        self.assertEqual(rx.receive(packet)["__packet_meta__"]["cmd"], packet[0])


class KeyLoadingTest(unittest.TestCase):
    def test_directories_that_do_not_load_raise_with_the_librarys_reason(self):
        good = keys_dir(self, {"master-0.key": MASTER_0})
        open_to_group = keys_dir(self, {"master-0.key": MASTER_0}, mode=0o640)
        bad_hex = keys_dir(self, {"master-0.key": "zz" * 32})
        cases = [("missing", good / "nowhere"), ("open to group", open_to_group), ("bad hex", bad_hex),
                 ("empty", keys_dir(self, {}))]
        for name, path in cases:
            ctx = fresh_ctx()
            for make in (lambda: Receiver(ctx_id=ctx, keys=path),
                         lambda: Sender(compressor(), ctx_id=ctx, keys=path),
                         lambda: Context(ctx, keys=path),
                         lambda: tavkin.set_context_keys(ctx, path)):
                with self.subTest(name=name), self.assertRaises(TavkinError) as e:
                    make()
                self.assertNotIsInstance(e.exception, tavkin.RequestError)
                self.assertRegex(str(e.exception), r"^keys: \S")
            # The context kept no keys: it still reads an unsigned packet.
            plain = Sender(compressor(), ctx_id=fresh_ctx()).send(next(MovingFleet(SEED).stream(1))[1], 1)
            self.assertEqual(Receiver(ctx_id=ctx).receive(plain)["__packet_meta__"]["cmd"], 63)
        with self.assertRaisesRegex(TavkinError, "group or others"):
            Receiver(ctx_id=fresh_ctx(), keys=open_to_group)
        for bad in (b"", "", 5):
            with self.subTest(bad=bad), self.assertRaises((TavkinError, TypeError)):
                Receiver(ctx_id=fresh_ctx(), keys=bad)

    def test_a_failed_load_keeps_the_keys_and_none_takes_them_away(self):
        keys = keys_dir(self, {"master-0.key": MASTER_0})
        ctx = fresh_ctx()
        tx = Sender(compressor(), ctx_id=ctx, keys=keys)
        facts = MovingFleet(SEED + 51).stream(3)
        aid, fact, _ = next(facts)
        self.assertEqual(tx.send(fact, aid)[1], 3)
        with self.assertRaises(TavkinError):
            tavkin.set_context_keys(ctx, keys / "nowhere")
        aid, fact, _ = next(facts)
        self.assertEqual(tx.send(fact, aid)[1], 3)  # still signed
        tavkin.set_context_keys(ctx, None)
        aid, fact, _ = next(facts)
        self.assertEqual(tx.send(fact, aid)[1], 1)  # plain again
        with self.assertRaises(ValueError):
            tavkin.set_context_keys(-1, None)


if __name__ == "__main__":
    unittest.main()
