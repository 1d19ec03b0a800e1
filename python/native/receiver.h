// tavkin.Receiver: wire packets to fact dicts on one context.
#pragma once

#include "python_api.h"

namespace vm::py {

// The Receiver heap type of `module` (a new reference), or null with an exception set.
[[nodiscard]] PyTypeObject* make_receiver_type(PyObject* module);

}  // namespace vm::py
