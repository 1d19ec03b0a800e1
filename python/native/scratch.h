// The extension's per-thread scratch objects: looking up a dict key can run Python code (a
// key's __eq__) that calls into the extension again on the same thread while an outer call
// still uses its scratch, which the library's re-entrant scratch already allows for.
#pragma once

#include "support/reentrant_scratch.h"

namespace vm::py {

template <class T>
using Scratch = ReentrantScratch<T>;

}  // namespace vm::py
