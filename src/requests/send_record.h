// Sending one fact record: compress, fuse and frame it, or, when the device's last record
// had the same shape (send_record.cpp, fusion/steady_shape.h), fuse it from its values
// alone. Both roads give the same packet and leave the same templates and files. The road
// of the batch and the Python Sender. With the lock of the context that owns the registry
// held; per-thread scratch.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "compressor/fact_compressor.h"
#include "requests/send_fact.h"
#include "support/bytes.h"

namespace vm {

// As send_prepared for the compact text `prefix` + the compression of `record` (prefix: a
// routing prefix "aid;" or nothing). SendResult::malformed_record, changing nothing, when
// the record does not compress.
[[nodiscard]] SendResult send_record(TemplateRegistry& registry, const FactCompressor& compressor, DeviceId aid,
                                     SendOptions options, ByteSpan record, std::string_view prefix,
                                     std::optional<std::string_view> registry_root, DeferredSaves* deferred,
                                     std::string& out);

// The same on the full road always: the text written and decomposed, the shape memo left
// as it is. For tests that hold both roads side by side.
[[nodiscard]] SendResult send_record_in_full(TemplateRegistry& registry, const FactCompressor& compressor,
                                             DeviceId aid, SendOptions options, ByteSpan record,
                                             std::string_view prefix, std::optional<std::string_view> registry_root,
                                             DeferredSaves* deferred, std::string& out);

// Whether `aid`'s next record of the same shape as `record` would take the shortcut.
[[nodiscard]] bool takes_steady_road(const TemplateRegistry& registry, const FactCompressor& compressor,
                                     DeviceId aid, ByteSpan record) noexcept;

}  // namespace vm
