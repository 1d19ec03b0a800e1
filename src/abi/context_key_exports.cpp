// The keys of a context: shim over contexts/context_keys.h.
#include <string>
#include <string_view>

#include "abi/result_buffer.h"
#include "contexts/context_keys.h"
#include "json/json_writer.h"
#include "velmarinthos_tavkin.h"
#include "wire/utf8.h"

extern "C" int32_t vm_context_keys_v1(uint64_t ctx_id, const uint8_t* dir, size_t dir_len, uint8_t* out,
                                      size_t cap) noexcept {
  // An error answer is built in the scratch string that answer_scratch returns, then copied out by
  // write_result.
  std::string& answer = vm::answer_scratch();
  // A null `dir` is allowed only with length 0, which gives an empty path.
  if (dir == nullptr && dir_len != 0) return vm::write_result(R"({"error":"invalid_argument"})", out, cap);
  const std::string_view path(reinterpret_cast<const char*>(dir), dir_len);
  // The path is refused unless it is valid UTF-8 and holds no NUL byte.
  if (!vm::is_valid_utf8(path) || path.find('\0') != std::string_view::npos)
    return vm::write_result(R"({"error":"invalid_argument"})", out, cap);
  std::string error;
  if (vm::load_context_keys(ctx_id, path, error)) return vm::write_result(R"({"ok":true})", out, cap);
  // The loader's message is escaped by append_string, giving {"error":"<message>"}.
  answer.append(R"({"error":)");
  vm::json::append_string(answer, error);
  answer.push_back('}');
  return vm::write_result(answer, out, cap);
}
