"""tavkin in subinterpreters: CPython's own rule decides. tavkin._native keeps interned
keys for the whole process, so an isolated subinterpreter (its own GIL, the default of a
new one) is refused with CPython's ImportError, while a legacy one (sharing the main GIL)
imports it with its own types and exception classes and sends and receives. The
velmarinthos_tavkin module holds no state and loads anywhere."""
import unittest

try:
    import _interpreters
except ImportError:  # CPython 3.13 has it; another interpreter may not
    _interpreters = None

ROUND_TRIP = """
import tavkin
fact = {"id": "n", "s": "ok", "timestamp": 1700000000, "readings": [{"id": "t", "s": "ok", "v": 1.5, "u": "C"}]}
packet = tavkin.Sender(tavkin.Compressor(precision=2), ctx_id=880_001).send(fact, aid=7)
assert tavkin.Receiver(ctx_id=880_002).receive(packet)["s1_v"] == 0.015
try:
    tavkin.Receiver(ctx_id=880_003).receive(b"x")
except tavkin.MalformedPacket:
    pass
else:
    raise AssertionError("a one-byte packet was not refused")
"""

ABI_INFO = """
import velmarinthos_tavkin
assert velmarinthos_tavkin.abi_info_py() == "velmarinthos_tavkin c-api+pyo3"
"""

REFUSED = "module tavkin._native does not support loading in subinterpreters"


@unittest.skipIf(_interpreters is None, "no _interpreters module")
class SubinterpreterTest(unittest.TestCase):
    def run_in(self, config: str, script: str):
        """The failure of `script` in a new interpreter of `config` (None when it ran)."""
        interp = _interpreters.create(config)
        try:
            return _interpreters.run_string(interp, script)
        finally:
            _interpreters.destroy(interp)

    def test_each_module_in_each_kind_of_interpreter(self):
        cases = [
            ("isolated", "import tavkin", ("ImportError", REFUSED)),
            ("isolated", ABI_INFO, None),
            ("legacy", ROUND_TRIP, None),
            ("legacy", ABI_INFO, None),
        ]
        for config, script, expected in cases:
            with self.subTest(config=config, script=script.strip().splitlines()[0]):
                failure = self.run_in(config, script)
                outcome = None if failure is None else (failure.type.__name__, failure.msg)
                self.assertEqual(outcome, expected, getattr(failure, "formatted", None))

    def test_main_interpreter_keeps_working_after_a_refusal(self):
        self.assertIsNotNone(self.run_in("isolated", "import tavkin"))
        exec(ROUND_TRIP, {})


if __name__ == "__main__":
    unittest.main()
