"""Keys of a context: with them, what the context sends is signed and what it receives must
verify (docs/keys.md). Keys belong to the context number for the life of the process."""
from __future__ import annotations

import json
import os

from ._lib import call_into_buffer, lib
from .errors import TavkinError


def set_context_keys(ctx_id: int, keys: str | os.PathLike[str] | None) -> None:
    """Gives context ``ctx_id`` the keys of the key directory ``keys`` (master-<kid>.key and
    device-<aid>-<kid>.key files, none open to group or others) in place of any it held;
    None takes its keys away. Raises TavkinError with the library's reason when the
    directory does not load, leaving the context's keys unchanged."""
    if isinstance(ctx_id, bool) or not isinstance(ctx_id, int) or not 0 <= ctx_id < 2**64:
        raise ValueError(f"ctx_id must be an int from 0 to 2**64 - 1, not {ctx_id!r}")
    if keys is None:
        path = b""
    else:
        path = os.fsencode(keys)
        if not path:  # the library reads an empty path as "no keys": never what "" means here
            raise TavkinError("keys: an empty key directory name")
    result, answer = call_into_buffer(lib.vm_context_keys_v1, ctx_id, data=path, capacity=4096)
    if result <= 0:
        raise TavkinError(f"vm_context_keys_v1: no answer ({result})")
    reply = json.loads(answer)
    if "error" in reply:
        raise TavkinError(f"keys: {reply['error']}")
