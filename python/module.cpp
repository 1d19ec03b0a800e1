// The CPython 3.13 extension-module entry of the shared library: `velmarinthos_tavkin`, one
// function `abi_info_py`, with multi-phase init. It holds no state at all, so every
// interpreter may load it, each with its own GIL. The library also loads in C hosts with
// no Python in the process; python_api.h declares the CPython symbols weak for them.
#include "native/python_api.h"

namespace {

// A fixed answer that hosts compare byte for byte to recognise the interface: contract, so
// it stays exactly this text whatever the code behind it becomes.
constexpr char kAbiInfo[] = "velmarinthos_tavkin c-api+pyo3";

PyObject* abi_info_py(PyObject*, PyObject*) noexcept {
  return PyUnicode_FromStringAndSize(kAbiInfo, sizeof kAbiInfo - 1);
}

PyMethodDef kMethods[] = {
    {"abi_info_py", abi_info_py, METH_NOARGS, "abi_info_py()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
  PyObject* all = PyList_New(1);
  PyObject* name = all != nullptr ? PyUnicode_FromStringAndSize("abi_info_py", 11) : nullptr;
  const bool added = name != nullptr && PyList_SetItem(all, 0, name) == 0 &&
                     PyModule_AddObjectRef(module, "__all__", all) == 0;
  Py_XDECREF(all);
  return added ? 0 : -1;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "velmarinthos_tavkin", nullptr, 0, kMethods, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_velmarinthos_tavkin() noexcept {
  return PyModuleDef_Init(&kModule);
}
