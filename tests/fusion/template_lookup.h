// Test helpers that look at a device's templates as plain values: a template's signature
// or values (empty when it has none), or all of them by number.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fusion/template_model.h"

namespace vm {

inline std::optional<std::string> signature_of(const DeviceTemplates& d, TemplateId tid) {
  const TemplateRecord* record = find_template(d, tid);
  return record == nullptr ? std::nullopt : std::optional<std::string>(record->sig);
}

inline std::optional<std::vector<std::string>> values_of(const DeviceTemplates& d, TemplateId tid) {
  const std::vector<std::string>* values = stored_values(d, tid);
  return values == nullptr ? std::nullopt : std::optional<std::vector<std::string>>(*values);
}

inline std::map<std::uint32_t, std::string> signatures(const DeviceTemplates& d) {
  std::map<std::uint32_t, std::string> all;
  for (const TemplateRecord& record : d.templates) all[raw(record.tid)] = record.sig;
  return all;
}

// Only the templates that hold values.
inline std::map<std::uint32_t, std::vector<std::string>> all_values(const DeviceTemplates& d) {
  std::map<std::uint32_t, std::vector<std::string>> all;
  for (const TemplateRecord& record : d.templates)
    if (record.has_values) all[raw(record.tid)] = record.values;
  return all;
}

}  // namespace vm
