"""The refusals that name a device's template: each keeps the library's answer, the
device and the template, says which in its text, and stays in its family (a NotApplicable
is a MalformedPacket), whichever class raised it."""
import unittest

from tavkin import MalformedPacket, NotApplicable, RequestError, StateMismatch, UnknownTemplate


class TemplateRefusalTest(unittest.TestCase):
    def test_each_refusal_names_device_and_template(self):
        cases = [
            (UnknownTemplate, "fusion_receive_apply_failed", "unknown template 24 of device 7", RequestError),
            (StateMismatch, "state_mismatch", "template 24 of device 7 needs a full packet", RequestError),
            (NotApplicable, "fusion_receive_apply_failed", "template 24 of device 7 cannot take the packet",
             MalformedPacket),
        ]
        for cls, error, about, family in cases:
            with self.subTest(cls=cls.__name__):
                answer = {"error": error}
                e = cls("receive", answer, 7, 24)
                self.assertEqual((e.aid, e.tid, e.export, e.error, e.answer), (7, 24, "receive", error, answer))
                self.assertEqual(str(e), f"receive: {error} ({about})")
                self.assertIsInstance(e, family)
                with self.assertRaises(family):
                    raise e


if __name__ == "__main__":
    unittest.main()
