// What one tavkin._native module object owns: its Sender and Receiver heap types and the
// package's exception classes. Each module object (a re-import, a legacy subinterpreter)
// has its own; methods find theirs through their object's type. The GIL guards it.
#pragma once

#include "errors.h"
#include "python_api.h"

namespace vm::py {

struct ModuleState {
  PyTypeObject* sender_type;
  PyTypeObject* receiver_type;
  ErrorClasses errors;
};

extern PyModuleDef native_module_def;

// The state of a tavkin._native module object.
[[nodiscard]] ModuleState& module_state(PyObject* module);

// The exception classes of the module whose Sender or Receiver type (or a subclass of it)
// `object` is of.
[[nodiscard]] const ErrorClasses& errors_of(PyObject* object);

}  // namespace vm::py
