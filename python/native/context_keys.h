// The keys= argument of Sender and Receiver: hands a key directory to the context, as
// vm_context_keys_v1 does, before the object is used. With the GIL held.
#pragma once

#include <cstdint>

#include "python_api.h"

namespace vm::py {

// Gives context `ctx_id` the keys of directory `keys` (a str or path-like object); None
// leaves the context's keys as they are. False, with TavkinError carrying the library's
// reason set, when the directory does not load; the context's keys are then unchanged.
[[nodiscard]] bool give_context_keys(PyObject* owner, std::uint64_t ctx_id, PyObject* keys);

}  // namespace vm::py
