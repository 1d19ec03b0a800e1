/*
 * Encodes and applies template edits: a new signature written as byte edits of a base signature
 * plus a difference of the base's values. The sender side picks the cheapest base among the
 * device's recent templates, using find_edits and difference_size to price each candidate before
 * writing anything. The receiver side reads the edit body, rebuilds signature and values into
 * thread-local staging, checks them, and only then binds them under the new number. Any refusal
 * forgets the target number.
 */
#include "fusion/template_edit.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "fusion/difference_body.h"
#include "fusion/state_check.h"
#include "support/small_copy.h"

namespace vm {
namespace {

// Equal bytes inside a changed stretch that end one edit and start another: a new edit
// costs three varints, so a shorter run is cheaper copied as part of the edit.
constexpr std::size_t kEqualRunThatSplits = 4;
// The edit count travels in one byte.
constexpr std::size_t kMaxEdits = 255;

struct Edit {
  std::size_t keep;
  std::size_t cut;
  std::string_view add;
};

std::size_t varint_size(std::size_t v) noexcept {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Unsigned LEB128, low seven bits first: 300 is written as 0xAC 0x02.
void put_varint(std::string& out, std::size_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(0x80 | (v & 0x7F)));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Reads a varint of at most 5 bytes whose value fits 32 bits, advancing `p`.
std::optional<std::uint32_t> get_varint(std::string_view in, std::size_t& p) noexcept {
  std::uint64_t v = 0;
  // Five bytes at most: a fifth byte with its continuation bit set gives nothing, and so does a
  // value above 32 bits.
  for (int shift = 0; shift < 35; shift += 7) {
    if (p >= in.size()) return std::nullopt;
    const auto byte = static_cast<std::uint8_t>(in[p++]);
    v |= std::uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) {
      if (v > 0xFFFFFFFFu) return std::nullopt;
      return static_cast<std::uint32_t>(v);
    }
  }
  return std::nullopt;
}

// Counts exactly the bytes the writing loop in write_template_edit emits for each edit.
std::size_t edits_size(std::span<const Edit> edits) noexcept {
  std::size_t n = 0;
  for (const Edit& e : edits) n += varint_size(e.keep) + varint_size(e.cut) + varint_size(e.add.size()) + e.add.size();
  return n;
}

// The edits that turn `base` into `sig`: one replacement of what lies between their common
// prefix and suffix, split where that stretch has the same length in both and holds runs of
// equal bytes (a geohash's unchanged tail, a message whose numbers changed in two places).
void find_edits(std::string_view base, std::string_view sig, std::vector<Edit>& edits) {
  edits.clear();
  // The suffix is bounded by what the prefix left of the shorter string, so prefix and suffix
  // never overlap.
  const std::size_t shorter = std::min(base.size(), sig.size());
  std::size_t prefix = 0;
  while (prefix < shorter && base[prefix] == sig[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < shorter - prefix && base[base.size() - 1 - suffix] == sig[sig.size() - 1 - suffix]) ++suffix;
  const std::size_t base_mid = base.size() - prefix - suffix;
  const std::size_t sig_mid = sig.size() - prefix - suffix;
  // Example: "abcXdef" to "abcYZdef" gives prefix 3, suffix 3, middles of 1 and 2 bytes, and so
  // the single edit (3, 1, "YZ").
  if (base_mid == 0 && sig_mid == 0) return;
  // Only with equal lengths do positions in base and sig line up, which splitting needs.
  if (base_mid == sig_mid) {
    std::size_t copied = 0;  // end of the last edit in the base
    std::size_t i = prefix;
    const std::size_t end = prefix + base_mid;
    while (i < end) {
      // i differs (the stretch starts and ends with differing bytes)
      std::size_t stop = i + 1;
      std::size_t equal_run = 0;
      // `stop` moves to just past each differing byte; four equal bytes in a row end the edit,
      // while a shorter equal run is absorbed into it and sent as added bytes.
      for (std::size_t j = i + 1; j < end; ++j) {
        if (base[j] == sig[j]) {
          if (++equal_run >= kEqualRunThatSplits) break;
        } else {
          equal_run = 0;
          stop = j + 1;
        }
      }
      // `keep` is counted from where the previous edit ended, as the receiver applies edits one
      // after another.
      edits.push_back(Edit{i - copied, stop - i, sig.substr(i, stop - i)});
      copied = stop;
      i = stop;
      while (i < end && base[i] == sig[i]) ++i;
    }
    // More edits than a byte can count fall back to the one replacement of the whole middle.
    if (edits.size() <= kMaxEdits) return;
    edits.clear();
  }
  edits.push_back(Edit{prefix, base_mid, sig.substr(prefix, sig_mid)});
}

// The size of the difference body that turns `stored` into `values`, or nothing when a
// changed value is too long for it.
std::optional<std::size_t> difference_size(std::span<const std::string> stored,
                                           std::span<const std::string_view> values) noexcept {
  // Prices the same bytes put_difference writes: the mask, then a length byte and the bytes of
  // each changed value.
  std::size_t size = mask_size(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (stored[i] == values[i]) continue;
    if (values[i].size() > kMaxDiffValueSize) return std::nullopt;
    size += 1 + values[i].size();
  }
  return size;
}

void put_difference(std::string& out, std::span<const std::string> stored, std::span<const std::string_view> values) {
  DiffMask mask = 0;
  for (std::size_t i = 0; i < values.size(); ++i)
    if (stored[i] != values[i]) mask |= DiffMask{1} << i;
  // Room for a mask of up to 128 bits, the most write_template_edit lets through.
  char bytes[16];
  out.append(bytes, write_mask(mask, mask_size(values.size()), bytes));
  for (DiffMask rest = mask; rest != 0; rest &= rest - 1) {
    const std::string_view v = values[static_cast<std::size_t>(lowest_set_bit(rest))];
    out.push_back(static_cast<char>(v.size()));
    out.append(v);
  }
}

// A base must be another template, have a number that fits the one-byte base field, hold values of
// the same count, and be held by the receiver.
bool qualifies(const TemplateRecord& record, TemplateId tid, std::size_t value_count) noexcept {
  return record.tid != tid && raw(record.tid) <= kMaxPacketTemplateId && record.has_values &&
         record.values.size() == value_count && receiver_holds(record);
}

}  // namespace

// last_used starts at 0 and is set from a pre-incremented clock, so nonzero means a packet was
// made for it here.
bool receiver_holds(const TemplateRecord& record) noexcept {
  return record.use.last_used != 0 && !record.use.whole_due;
}

std::optional<TemplateId> write_template_edit(const DeviceTemplates& device, TemplateId tid, std::string_view sig,
                                              std::span<const std::string_view> values, std::size_t whole_size,
                                              std::string& body) {
  if (values.size() > kMaxDiffValues) return std::nullopt;
  // The recently sent templates that qualify, newest first.
  std::array<const TemplateRecord*, DeviceTemplates::kRecentTemplates> bases{};
  std::size_t found = 0;
  // found cannot pass the array's size, since recent_count never exceeds kRecentTemplates.
  for (std::size_t i = 0; i < device.recent_count; ++i) {
    const TemplateRecord* record = find_template(device, device.recent[i]);
    if (record != nullptr && qualifies(*record, tid, values.size())) bases[found++] = record;
  }

  // Per-thread buffers keep their room across calls; swapping hands the winning edits to
  // best_edits without copying. Their `add` views point into `sig`, which must outlive the writing
  // below.
  thread_local std::vector<Edit> edits;
  thread_local std::vector<Edit> best_edits;
  const TemplateRecord* best = nullptr;
  // Starting from whole_size means a base wins only when its edit is strictly shorter than the
  // whole text.
  std::size_t best_size = whole_size;
  for (std::size_t b = 0; b < found; ++b) {
    const std::optional<std::size_t> changes = difference_size(bases[b]->values, values);
    if (!changes) continue;
    find_edits(bases[b]->sig, sig, edits);
    // The 2 counts the base byte and the edit-count byte.
    const std::size_t size = 2 + edits_size(edits) + *changes;
    if (size < best_size) {
      best = bases[b];
      best_size = size;
      best_edits.swap(edits);
    }
  }
  if (best == nullptr) return std::nullopt;

  body.clear();
  body.push_back(static_cast<char>(raw(best->tid)));
  body.push_back(static_cast<char>(best_edits.size()));
  for (const Edit& e : best_edits) {
    put_varint(body, e.keep);
    put_varint(body, e.cut);
    put_varint(body, e.add.size());
    body.append(e.add);
  }
  put_difference(body, best->values, values);
  return best->tid;
}

std::optional<TemplateEditBody> read_template_edit(std::string_view body) noexcept {
  // Only the edits are checked here; the difference part is read later, against the base's value
  // count.
  if (body.size() < 2) return std::nullopt;
  const std::size_t count = static_cast<std::uint8_t>(body[1]);
  std::size_t p = 2;
  for (std::size_t k = 0; k < count; ++k) {
    const auto keep = get_varint(body, p);
    const auto cut = keep ? get_varint(body, p) : std::nullopt;
    const auto add = cut ? get_varint(body, p) : std::nullopt;
    // The subtraction form cannot overflow, since `p` never passes the body's size.
    if (!add || body.size() - p < *add) return std::nullopt;
    p += *add;
  }
  return TemplateEditBody{TemplateId{static_cast<std::uint8_t>(body[0])}, body.substr(2, p - 2), count,
                          body.substr(p)};
}

bool apply_signature_edits(const TemplateEditBody& edit, std::string_view base_sig, std::string& sig) {
  sig.clear();
  std::size_t at = 0;  // in the base
  std::size_t p = 0;   // in the edits, which read_template_edit checked
  for (std::size_t k = 0; k < edit.edit_count; ++k) {
    // These dereferences rely on `edit` coming from read_template_edit, which checked that every
    // varint reads.
    const std::size_t keep = *get_varint(edit.edits, p);
    const std::size_t cut = *get_varint(edit.edits, p);
    const std::size_t add = *get_varint(edit.edits, p);
    // An edit reaching past the base fails rather than reading outside it.
    if (base_sig.size() - at < keep) return false;
    sig.append(base_sig.substr(at, keep));
    at += keep;
    if (base_sig.size() - at < cut) return false;
    at += cut;
    sig.append(edit.edits.substr(p, add));
    p += add;
  }
  // Whatever follows the last edit is copied unchanged.
  sig.append(base_sig.substr(at));
  return true;
}

EditReceive receive_edit(TemplateRegistry& registry, DeviceId aid, TemplateId tid, std::string_view body,
                         std::optional<ExpectedState> expected) {
  // An unknown device is refused with unknown_base set and nothing forgotten.
  DeviceTemplates* device = find_device(registry, aid);
  if (device == nullptr) return {ReceiveStatus::refused, {}, true};
  EditReceive refusal{ReceiveStatus::refused, {}};
  const auto refuse = [&](ReceiveStatus why) {
    refusal.status = why;
    // changed records whether anything was held under `tid` before forgetting it, so the caller
    // knows the device changed.
    refusal.changed = find_template(*device, tid) != nullptr;
    forget_template(*device, tid);
    return refusal;
  };

  const std::optional<TemplateEditBody> edit = read_template_edit(body);
  if (!edit) return refuse(ReceiveStatus::refused);
  TemplateRecord* base = find_template(*device, edit->base);
  if (base == nullptr || !base->has_values) {
    refusal.unknown_base = true;
    return refuse(ReceiveStatus::refused);
  }

  // Staging outside the registry leaves the base and `tid` untouched until every check has passed.
  thread_local std::string sig;
  thread_local std::vector<std::string> values;
  const std::size_t n = base->values.size();
  const std::optional<DiffMask> mask = read_difference(n, edit->difference);
  if (!mask || !apply_signature_edits(*edit, base->sig, sig) || !can_rebuild(sig, n))
    return refuse(ReceiveStatus::refused);
  values.resize(n);
  // The base's values are copied first; the difference then overwrites only the marked ones.
  for (std::size_t i = 0; i < n; ++i) values[i].assign(base->values[i]);
  for_each_change(n, edit->difference, *mask, [](std::size_t i, std::string_view v) { values[i].assign(v); });

  if (expected) {
    // A diverged base cannot give a trustworthy state, so this is refused without computing the
    // digest.
    if (base->diverged) return refuse(ReceiveStatus::state_mismatch);
    const std::uint32_t digest = template_state_digest(signature_crc(sig), std::span<const std::string>(values));
    if (fold_state_check(digest, expected->timestamp) != expected->check) {
      // The base is marked, so later edits built on it are refused at once.
      base->diverged = true;
      return refuse(ReceiveStatus::state_mismatch);
    }
  }
  TemplateRecord& learnt = bind_template(*device, tid, sig);
  learnt.values.resize(n);
  // Swapping moves the staged strings in and leaves the thread-local vector with reusable buffers.
  for (std::size_t i = 0; i < n; ++i) learnt.values[i].swap(values[i]);
  learnt.has_values = true;
  learnt.diverged = false;
  // Keeps this device's own next number above one the sender has used.
  raise_next_tid(*device, tid);
  return {ReceiveStatus::applied, ReceivedTemplate{learnt.sig, learnt.values, &learnt}};
}

}  // namespace vm
