#include "context_keys.h"

#include <optional>
#include <string>

#include "args.h"
#include "contexts/context_keys.h"
#include "errors.h"
#include "module_state.h"

namespace vm::py {

bool give_context_keys(PyObject* owner, std::uint64_t ctx_id, PyObject* keys) {
  if (keys == nullptr || keys == Py_None) return true;
  std::optional<std::string> dir;
  if (!read_path(keys, "keys", dir)) return false;
  // An empty path would take the context's keys away: never what keys="" means.
  if (!dir) {
    PyErr_SetString(errors_of(owner).tavkin_error, "keys: an empty key directory name");
    return false;
  }
  std::string error;
  bool loaded;
  Py_BEGIN_ALLOW_THREADS  // reads key files
  loaded = load_context_keys(ctx_id, *dir, error);
  Py_END_ALLOW_THREADS
  if (loaded) return true;
  PyErr_Format(errors_of(owner).tavkin_error, "keys: %s", error.c_str());
  return false;
}

}  // namespace vm::py
