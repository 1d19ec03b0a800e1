// The shape of a device's last fact record: every byte of the record but its values (the
// timestamp and each reading's value), with what compression and decomposition made of
// those bytes (the signature and each reading's "state.unit" value). A device reports the
// same shape fact after fact; a record whose non-value bytes equal the remembered ones,
// under the same compressor, has the same signature and the same "state.unit" values, so
// a sender formats only its values and skips writing and decomposing its compact text.
// The memo caches a pure function of (shape, compressor): it never has to follow template
// changes, which the encoder sees as it would for the full text. No lock of its own: kept
// in the device, under the lock of the FusionState that owns it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.h"

namespace vm {

// What compression reads from a compressor besides the record: two maps (named by their
// versions, which no other map shares), the scale and the timestamp unit.
struct CompressorKey {
  std::uint64_t state_map = 0;
  std::uint64_t unit_map = 0;
  std::uint64_t scale = 0;
  bool ms_timestamps = false;
  friend bool operator==(const CompressorKey&, const CompressorKey&) = default;
};

struct SteadyShape {
  CompressorKey compressor;
  std::string record;                   // the record the shape was taken from
  std::vector<std::uint32_t> value_at;  // offsets of its f64 fields: timestamp, then each reading's value
  std::string sig;                      // its signature
  std::string codes;                    // each reading's "state.unit" value, one after another
  std::vector<std::uint32_t> code_ends;

  // True when `record` differs from the remembered one at most in its eight value bytes
  // at each of value_at, and `compressor` is the one the shape was taken under.
  [[nodiscard]] bool matches(const CompressorKey& key, ByteSpan record) const noexcept;
  [[nodiscard]] std::string_view code(std::size_t reading) const noexcept;
};

// Replaces `at` with the offsets of the f64 fields of a well-formed fact record
// (fact_record.h): the timestamp, then each reading's value. False, with `at` empty, for
// bytes that are not one. Reuses the vector's room.
[[nodiscard]] bool value_offsets(ByteSpan record, std::vector<std::uint32_t>& at);

// A device's memo. The first fact a device sends leaves none: most devices of a large
// fleet met once would pay for it and never use it; from the second on it is kept.
class SteadyMemo {
 public:
  SteadyMemo() = default;
  // A copied registry (tests compare one with its copy) keeps its own copy of the shape.
  SteadyMemo(const SteadyMemo& other)
      : shape_(other.shape_ ? std::make_unique<SteadyShape>(*other.shape_) : nullptr),
        valid_(other.valid_),
        met_(other.met_) {}
  SteadyMemo& operator=(const SteadyMemo& other) {
    if (this != &other) *this = SteadyMemo(other);
    return *this;
  }
  SteadyMemo(SteadyMemo&&) noexcept = default;
  SteadyMemo& operator=(SteadyMemo&&) noexcept = default;

  [[nodiscard]] const SteadyShape* shape() const noexcept { return valid_ ? shape_.get() : nullptr; }
  // Whether a shape is worth keeping: false on the first call, true from then on.
  [[nodiscard]] bool worth_keeping() noexcept {
    const bool again = met_;
    met_ = true;
    return again;
  }
  // A shape to fill in place of the remembered one (reusing its buffers); kept once
  // keep() says it is filled.
  [[nodiscard]] SteadyShape& replace() {
    if (!shape_) shape_ = std::make_unique<SteadyShape>();
    valid_ = false;
    return *shape_;
  }
  void keep() noexcept { valid_ = shape_ != nullptr; }
  // No shape until the next replace(); its buffers stay for it (a device that switches
  // between a shape and one that is not kept allocates nothing).
  void forget() noexcept { valid_ = false; }

 private:
  std::unique_ptr<SteadyShape> shape_;
  bool valid_ = false;
  bool met_ = false;
};

}  // namespace vm
