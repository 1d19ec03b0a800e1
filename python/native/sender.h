// tavkin.Sender: fact dicts to wire packets on one context, with one compressor.
#pragma once

#include "python_api.h"

namespace vm::py {

// The Sender heap type of `module` (a new reference), or null with an exception set.
[[nodiscard]] PyTypeObject* make_sender_type(PyObject* module);

}  // namespace vm::py
