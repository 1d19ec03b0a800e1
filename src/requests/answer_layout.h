// The decompress answer of a heartbeat or diff written from its template's answer layout:
// the answer's fixed pieces (keys, ids, units and states that the signature fixes, the
// text between values) worked out once per signature and value count and kept in the
// template's record; a packet then writes its header summary, values and timestamp
// between them. Checked against the template on use: a signature or value-count change
// works the layout out again. No lock of its own: the caller holds the lock of the
// registry that owns the record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fusion/template_model.h"
#include "wire/packet_header.h"

namespace vm {

// One step of an answer: fixed text, or a packet's piece written between the fixed ones.
struct AnswerStep {
  enum Kind : std::uint8_t {
    text,        // text [at, at + size) of the layout
    meta,        // the header summary "__packet_meta__":{...}
    state,       // the state of reading text `at` (a value index): before its first "."
    unit,        // the unit of that text: after its first "."
    value,       // the number of value `at`'s code, at the answer's precision
    fixed_value, // the number of code `code`, which the signature fixes
    t_raw,       // the packet's timestamp
  } kind;
  std::uint32_t at = 0, size = 0;
  std::int64_t code = 0;
};

struct AnswerLayout {
  std::string sig;
  std::size_t value_count = 0;
  bool usable = false;
  std::string text;
  std::vector<AnswerStep> steps;
  std::vector<std::uint32_t> code_values;  // values read as codes: a ":" in one declines the layout
  std::size_t value_reads = 0;             // how often each packet's values are written, at most
};

// Works out the answer layout of `sig` with `value_count` values.
[[nodiscard]] AnswerLayout make_answer_layout(std::string_view sig, std::size_t value_count);

// Appends the answer append_decompress_answer writes for the members direct_fact_members
// reads from the template's signature, `ts_text` and its values, using (and making when
// absent or stale) the record's layout. False, with nothing appended, when the layout
// cannot vouch for that answer (the general road answers it then).
[[nodiscard]] bool append_layout_answer(TemplateRecord& record, std::string_view ts_text, const HeaderInfo& header,
                                        int precision, std::string& out);

}  // namespace vm
