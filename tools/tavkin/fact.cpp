// The JSON Lines form of a fact; see fact.h.
#include "fact.h"

#include <algorithm>

#include "json_text.h"

namespace tavkin {
namespace {

void add_member(std::string& out, std::string_view key) {
  if (out.back() != '{') out += ',';
  append_json_string(out, key);
  out += ':';
}

}  // namespace

void append_fact_json(std::string& out, const Fact& fact) {
  out += '{';
  if (fact.aid) {
    add_member(out, "aid");
    out += std::to_string(*fact.aid);
  }
  add_member(out, "id");
  append_json_string(out, fact.id);
  add_member(out, "s");
  append_json_string(out, fact.s);
  add_member(out, "timestamp");
  append_json_number(out, fact.timestamp);
  add_member(out, "readings");
  out += '[';
  for (size_t i = 0; i < fact.readings.size(); ++i) {
    const Reading& r = fact.readings[i];
    if (i > 0) out += ',';
    out += "{\"id\":";
    append_json_string(out, r.id);
    out += ",\"s\":";
    append_json_string(out, r.s);
    out += ",\"v\":";
    append_json_number(out, r.v);
    out += ",\"u\":";
    append_json_string(out, r.u);
    out += '}';
  }
  out += ']';
  const std::pair<const char*, const std::optional<std::string>*> optionals[] = {
      {"geohash", &fact.geohash}, {"url", &fact.url}, {"msg", &fact.msg}};
  for (const auto& [key, value] : optionals) {
    if (!*value) continue;
    add_member(out, key);
    append_json_string(out, **value);
  }
  out += '}';
}

std::size_t longest_code(const CompressorSettings& settings) {
  std::size_t n = 0;
  for (const auto* pairs : {&settings.units, &settings.states}) {
    for (const auto& [name, code] : *pairs) n = std::max(n, code.size());
  }
  return n;
}

}  // namespace tavkin
