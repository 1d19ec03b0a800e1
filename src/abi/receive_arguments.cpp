/*
 * Turns the raw flags and (pointer, length) root of the receive and view exports into engine
 * options and an optional registry root.
 */
#include "abi/receive_arguments.h"

#include "compressor/fact_compressor.h"
#include "support/bytes.h"
#include "velmarinthos_tavkin.h"

namespace vm {

static_assert(kMaxPrecision == VM_MAX_PRECISION);

ReceiveOptions receive_options_of(std::uint32_t flags) noexcept {
  // The field holds precision plus one. For example, field 3 gives precision 2, while field 0 or a
  // field above VM_MAX_PRECISION + 1 gives -1, the library's own scale.
  const auto precision_field = static_cast<int>((flags & VM_RECEIVE_PRECISION_MASK) >> VM_RECEIVE_PRECISION_SHIFT);
  return {.state_check = (flags & VM_RECEIVE_STATE_CHECK) != 0,
          .precision = precision_field >= 1 && precision_field <= VM_MAX_PRECISION + 1 ? precision_field - 1 : -1,
          .defer_save = (flags & VM_RECEIVE_DEFER_SAVE) != 0,
          .once = (flags & VM_RECEIVE_ONCE) != 0,
          .keys = nullptr};  // the context's own, looked up by the engine
}

bool read_receive_root(const std::uint8_t* root, std::size_t root_len, std::optional<std::string_view>& out) noexcept {
  if (root_len == 0) {
    out.reset();
    return true;
  }
  // Only reached with a nonzero length, so an empty root never needs a pointer.
  if (root == nullptr) return false;
  out = as_text({root, root_len});
  return true;
}

}  // namespace vm
