/*
 * Keeps each device's templates: a vector sorted by number, searched by binary search, with a
 * sig_to_tid map back from signature to number, a one-entry memo of the last assignment, and a
 * short recently sent list. bind_template and forget_template keep vector and map in step and
 * clear the memo. assign_tid hands out numbers from next_tid; assign_packet_tid keeps them at most
 * kMaxPacketTemplateId by reusing a free number, else the least recently used one. Seeding
 * rebuilds a device and sets next_tid past its largest number.
 */
#include "fusion/template_model.h"

#include <algorithm>
#include <bitset>
#include <limits>
#include <utility>

#include "fusion/state_check.h"

namespace vm {
namespace {

constexpr std::uint32_t kMaxTid = std::numeric_limits<std::uint32_t>::max();

// Saturating keeps next_tid from wrapping back onto low numbers still in use.
constexpr std::uint32_t successor(std::uint32_t tid) noexcept { return tid == kMaxTid ? kMaxTid : tid + 1; }

bool before(const TemplateRecord& record, TemplateId tid) noexcept { return raw(record.tid) < raw(tid); }

std::vector<TemplateRecord>::iterator lower(DeviceTemplates& device, TemplateId tid) noexcept {
  // Every lookup and insertion assumes templates stay sorted by number.
  return std::lower_bound(device.templates.begin(), device.templates.end(), tid, before);
}

void remember(DeviceTemplates& device, std::string_view sig, TemplateId tid) {
  device.memo_sig.assign(sig);
  device.memo_tid = tid;
  device.memo_valid = true;
}

// The number a new signature takes once next_tid is past what a packet carries: a free
// one when an older file left gaps, else the least recently used template's.
TemplateId reusable_packet_tid(const DeviceTemplates& device) {
  std::bitset<kMaxPacketTemplateId + 1> taken;
  std::uint32_t oldest = 0;
  std::uint64_t oldest_use = std::numeric_limits<std::uint64_t>::max();
  for (const TemplateRecord& record : device.templates) {
    const std::uint32_t number = raw(record.tid);
    if (number > kMaxPacketTemplateId) break;  // sorted: the rest are larger
    taken.set(number);
    const std::uint64_t last_used = record.use.last_used;
    // Ties go to the lowest number; a template never sent has last_used 0 and so is evicted first.
    if (last_used < oldest_use || (last_used == oldest_use && number < oldest)) {
      oldest = number;
      oldest_use = last_used;
    }
  }
  // A gap is preferred to evicting a template the receiver may still use.
  for (std::uint32_t number = kFirstTemplateId; number <= kMaxPacketTemplateId; ++number) {
    if (!taken.test(number)) return TemplateId{number};
  }
  return TemplateId{oldest};
}

}  // namespace

TemplateRecord* find_template(DeviceTemplates& device, TemplateId tid) noexcept {
  const auto it = lower(device, tid);
  return it == device.templates.end() || it->tid != tid ? nullptr : &*it;
}

const TemplateRecord* find_template(const DeviceTemplates& device, TemplateId tid) noexcept {
  // Reuses the non-const lookup, which modifies nothing.
  return find_template(const_cast<DeviceTemplates&>(device), tid);
}

const std::vector<std::string>* stored_values(const DeviceTemplates& device, TemplateId tid) noexcept {
  const TemplateRecord* record = find_template(device, tid);
  return record != nullptr && record->has_values ? &record->values : nullptr;
}

// A signature that loses its tid to another is forgotten: left in sig_to_tid it would be
// encoded against the other signature's values under a number that the receiver rebuilds
// with the other signature.
TemplateRecord& bind_template(DeviceTemplates& device, TemplateId tid, std::string_view sig) {
  // The memo may name the binding about to change.
  device.memo_valid = false;
  auto it = lower(device, tid);
  if (it == device.templates.end() || it->tid != tid) {
    it = device.templates.insert(it, TemplateRecord{});
    it->tid = tid;
  } else if (it->sig != sig) {
    // The old signature's map entry is dropped only while it still points at this number.
    if (auto old = device.sig_to_tid.find(it->sig); old != device.sig_to_tid.end() && old->second == tid)
      device.sig_to_tid.erase(old);
  }
  it->sig.assign(sig);
  it->sig_crc_known = false;
  // The cached CRC and rebuild check depend on the signature, so they start over.
  it->rebuilds_with = TemplateRecord::kUnchecked;
  // A signature already mapped to another number now maps to `tid`.
  if (auto named = device.sig_to_tid.find(sig); named != device.sig_to_tid.end()) {
    named->second = tid;
  } else {
    device.sig_to_tid.emplace(std::string(sig), tid);
  }
  return *it;
}

DeviceTemplates& device_for(TemplateRegistry& registry, DeviceId aid) {
  // operator[] creates an empty device on first use.
  return registry.devices[aid];
}

void mark_unsaved(TemplateRegistry& registry, DeviceId aid, DeviceTemplates& device) {
  // The flag keeps a device from being queued twice.
  if (device.unsaved) return;
  device.unsaved = true;
  registry.unsaved.push_back(aid);
}

DeviceTemplates* find_device(TemplateRegistry& registry, DeviceId aid) noexcept {
  auto it = registry.devices.find(aid);
  return it == registry.devices.end() ? nullptr : &it->second;
}

const DeviceTemplates* find_device(const TemplateRegistry& registry, DeviceId aid) noexcept {
  auto it = registry.devices.find(aid);
  return it == registry.devices.end() ? nullptr : &it->second;
}

AssignedTemplate assign_tid(DeviceTemplates& device, std::string_view sig) {
  // A repeated signature skips the map lookup.
  if (device.memo_valid && device.memo_sig == sig) return {device.memo_tid, false};
  AssignedTemplate assigned{};
  if (auto it = device.sig_to_tid.find(sig); it != device.sig_to_tid.end()) {
    assigned = {it->second, false};
  } else {
    assigned = {TemplateId{device.next_tid}, true};
    device.next_tid = successor(device.next_tid);
    (void)bind_template(device, assigned.tid, sig);
  }
  remember(device, sig, assigned.tid);
  return assigned;
}

AssignedTemplate assign_packet_tid(DeviceTemplates& device, std::string_view sig) {
  // The memo answers only when its number fits a packet.
  if (device.memo_valid && device.memo_sig == sig && raw(device.memo_tid) <= kMaxPacketTemplateId)
    return {device.memo_tid, false};
  if (auto it = device.sig_to_tid.find(sig); it != device.sig_to_tid.end()) {
    const TemplateId known = it->second;
    if (raw(known) <= kMaxPacketTemplateId) {
      remember(device, sig, known);
      return {known, false};
    }
    // A known number too large for a packet is dropped; the signature then takes a new packet
    // number and travels as new.
    forget_template(device, known);
  }
  TemplateId tid{device.next_tid};
  if (device.next_tid <= kMaxPacketTemplateId) {
    device.next_tid = successor(device.next_tid);
  } else {
    tid = reusable_packet_tid(device);
    // The evicted template is forgotten first, so its signature no longer maps to the reused
    // number.
    forget_template(device, tid);
  }
  (void)bind_template(device, tid, sig);
  remember(device, sig, tid);
  return {tid, true};
}

void forget_template(DeviceTemplates& device, TemplateId tid) {
  device.memo_valid = false;
  const auto it = lower(device, tid);
  if (it == device.templates.end() || it->tid != tid) return;
  if (auto back = device.sig_to_tid.find(it->sig); back != device.sig_to_tid.end() && back->second == tid)
    device.sig_to_tid.erase(back);
  device.templates.erase(it);
}

std::uint32_t cached_signature_crc(DeviceTemplates& device, TemplateId tid, std::string_view sig) {
  TemplateRecord* record = find_template(device, tid);
  if (record == nullptr) return signature_crc(sig);
  // The CRC is computed once per binding; bind_template resets sig_crc_known.
  if (!record->sig_crc_known) {
    record->sig_crc = signature_crc(sig);
    record->sig_crc_known = true;
  }
  return record->sig_crc;
}

bool is_diverged(const DeviceTemplates& device, TemplateId tid) noexcept {
  const TemplateRecord* record = find_template(device, tid);
  return record != nullptr && record->diverged;
}

void mark_diverged(DeviceTemplates& device, TemplateId tid) {
  if (TemplateRecord* record = find_template(device, tid)) record->diverged = true;
}

void note_recent(DeviceTemplates& device, TemplateId tid) noexcept {
  std::size_t at = 0;
  while (at < device.recent_count && device.recent[at] != tid) ++at;
  if (at == device.recent_count && device.recent_count < DeviceTemplates::kRecentTemplates) ++device.recent_count;
  if (at == DeviceTemplates::kRecentTemplates) at = DeviceTemplates::kRecentTemplates - 1;
  for (; at > 0; --at) device.recent[at] = device.recent[at - 1];
  device.recent[0] = tid;
}

void mark_loaded(DeviceTemplates& device) {
  // Each loaded template goes whole on its first send, as no receiver is known to hold it.
  for (TemplateRecord& record : device.templates) record.use.whole_due = true;
}

void mark_whole_due(DeviceTemplates& device, TemplateId tid) {
  if (TemplateRecord* record = find_template(device, tid)) record->use.whole_due = true;
}

void learn_template(DeviceTemplates& device, TemplateId tid, std::string_view sig,
                    std::vector<std::string> values) {
  TemplateRecord& record = bind_template(device, tid, sig);
  record.values = std::move(values);
  record.has_values = true;
  record.diverged = false;
}

void learn_template_from_views(DeviceTemplates& device, TemplateId tid, std::string_view sig,
                               std::span<const std::string_view> values) {
  TemplateRecord& record = bind_template(device, tid, sig);
  record.diverged = false;
  record.has_values = true;
  record.values.resize(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) record.values[i].assign(values[i]);
}

void raise_next_tid(DeviceTemplates& device, TemplateId tid) noexcept {
  // max keeps next_tid from moving back below numbers already seen.
  device.next_tid = std::max(device.next_tid, successor(raw(tid)));
}

DeviceTemplates seeded_device(std::vector<SeedEntry> entries) {
  DeviceTemplates device;
  device.next_tid = 1;
  bool any = false;
  std::uint32_t largest = 0;
  for (SeedEntry& e : entries) {
    learn_template(device, e.tid, e.sig, std::move(e.values));
    // `any` guards the first entry, so number 0 is not mistaken for an empty seed.
    largest = any ? std::max(largest, raw(e.tid)) : raw(e.tid);
    any = true;
  }
  if (any) device.next_tid = successor(largest);
  return device;
}

void seed_device(TemplateRegistry& registry, DeviceId aid, std::vector<SeedEntry> entries) {
  // Replaces whatever the device held before.
  registry.devices[aid] = seeded_device(std::move(entries));
}

}  // namespace vm
