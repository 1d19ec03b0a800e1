// The entry of the package's compiled module, tavkin._native, with multi-phase init: each
// module object gets its own heap types and exception classes (module_state.h). It lives
// in the same shared library as the C exports, and the package loads it from that very
// file, so the module and the exports share one copy of the process-wide tables:
// contexts, compressors, fusion states.
#include <string>

#include "compressor/compressor_table.h"
#include "compressor/fact_compressor.h"
#include "compressor/fact_text_writer.h"
#include "support/fault.h"
#include "dict_fact_reader.h"
#include "errors.h"
#include "module_state.h"
#include "names.h"
#include "scratch.h"
#include "python_api.h"
#include "receiver.h"
#include "sender.h"
#include "velmarinthos_tavkin.h"

namespace {

// compress_fact(handle, fact): the compact text of a fact dict, for tavkin.Compressor.
PyObject* compress_fact(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "compress_fact() takes a compressor handle and a fact");
    return nullptr;
  }
  const unsigned long long handle = PyLong_AsUnsignedLongLong(args[0]);
  if (handle == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  const auto compressor = vm::acquire_compressor(vm::CompressorHandle{handle});
  if (!compressor) {
    PyErr_SetString(vm::py::module_state(module).errors.tavkin_error, "the compressor is closed");
    return nullptr;
  }
  vm::py::Scratch<std::string> text;
  text->clear();
  vm::py::DictFactReader reader(args[1], -1);
  if (!vm::compress_fact_from(*compressor, reader, *text)) return nullptr;
  return PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), nullptr);
}

// A size argument: a non-negative int that fits size_t. False with an exception set.
bool read_size(PyObject* object, const char* what, std::size_t& out) {
  out = PyLong_AsSize_t(object);
  if (out == static_cast<std::size_t>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_Format(PyExc_ValueError, "%s must be an int from 0 up, not %R", what, object);
    return false;
  }
  return true;
}

// The header's bounds, so that the package sizes buffers by the very same rules.
PyObject* packet_bound(PyObject*, PyObject* text_size) {
  std::size_t n;
  if (!read_size(text_size, "text_size", n)) return nullptr;
  return PyLong_FromSize_t(VM_PACKET_BOUND(n));
}

PyObject* compact_text_bound(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "compact_text_bound() takes a record size and the longest code's length");
    return nullptr;
  }
  std::size_t record_size, longest_code;
  if (!read_size(args[0], "record_size", record_size) || !read_size(args[1], "longest_code", longest_code))
    return nullptr;
  return PyLong_FromSize_t(VM_COMPACT_TEXT_BOUND(record_size, longest_code));
}

PyMethodDef kFunctions[] = {
    {"packet_bound", packet_bound, METH_O,
     "packet_bound(text_size)\n--\n\nVM_PACKET_BOUND: a buffer size that holds every answer of a run request\n"
     "for a compact text of ``text_size`` bytes."},
    {"compact_text_bound", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(compact_text_bound)),
     METH_FASTCALL,
     "compact_text_bound(record_size, longest_code)\n--\n\nVM_COMPACT_TEXT_BOUND: a buffer size that holds the\n"
     "compact text of a fact record of ``record_size`` bytes."},
    {"compress_fact", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(compress_fact)), METH_FASTCALL,
     "compress_fact(handle, fact)\n--\n\nThe compact text of a fact dict with the compressor of ``handle``."},
    {nullptr, nullptr, 0, nullptr},
};

int traverse_state(PyObject* module, visitproc visit, void* arg) {
  const vm::py::ModuleState& state = vm::py::module_state(module);
  Py_VISIT(state.sender_type);
  Py_VISIT(state.receiver_type);
  return vm::py::visit_errors(state.errors, visit, arg);
}

int clear_state(PyObject* module) {
  vm::py::ModuleState& state = vm::py::module_state(module);
  Py_CLEAR(state.sender_type);
  Py_CLEAR(state.receiver_type);
  vm::py::clear_errors(state.errors);
  return 0;
}

void free_state(void* module) { clear_state(static_cast<PyObject*>(module)); }

bool add_type(PyObject* module, PyTypeObject*& slot, PyTypeObject* type) {
  slot = type;
  return type != nullptr && PyModule_AddType(module, type) == 0;
}

int exec_module(PyObject* module) {
  vm::py::ModuleState& state = vm::py::module_state(module);
  // Rules of the records that the package's pure-Python writers need, from their source.
  const bool made = vm::py::init_names() && vm::py::init_errors(state.errors) &&
                    add_type(module, state.sender_type, vm::py::make_sender_type(module)) &&
                    add_type(module, state.receiver_type, vm::py::make_receiver_type(module)) &&
                    PyModule_AddIntConstant(module, "MAX_PRECISION", vm::kMaxPrecision) == 0 &&
                    PyModule_AddIntConstant(module, "BATCH_STATE_CHECK", VM_BATCH_STATE_CHECK) == 0 &&
                    PyModule_AddIntConstant(module, "BATCH_TEMPLATE_EDITS", VM_BATCH_TEMPLATE_EDITS) == 0;
  return made ? 0 : -1;
}

// Not for subinterpreters that check their extensions (the default of a new one): the
// interned keys of names.h are Python objects kept for the whole process, so CPython
// refuses the import there with its own ImportError. A legacy subinterpreter, sharing the
// main GIL, loads it with its own module state.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

}  // namespace

namespace vm::py {

PyModuleDef native_module_def = {
    PyModuleDef_HEAD_INIT, "tavkin._native", "The native sending and receiving road of the tavkin package.",
    sizeof(ModuleState), kFunctions, kSlots, traverse_state, clear_state, free_state,
};

ModuleState& module_state(PyObject* module) {
  void* state = PyModule_GetState(module);
  VM_CHECK(state != nullptr);
  return *static_cast<ModuleState*>(state);
}

const ErrorClasses& errors_of(PyObject* object) {
  PyObject* module = PyType_GetModuleByDef(Py_TYPE(object), &native_module_def);
  VM_CHECK(module != nullptr);  // only methods of this module's types ask
  return module_state(module).errors;
}

}  // namespace vm::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native() noexcept {
  return PyModuleDef_Init(&vm::py::native_module_def);
}
