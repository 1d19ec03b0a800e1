// The keys of a context: packets that its requests send are signed with them, and packets
// it receives must verify under them (auth/packet_tag.h). Kept apart from the context's
// state and never dropped with it: a context that lost its keys after an hour idle would
// take unsigned packets again without a word. Thread-safe. Readers take no lock: they probe
// an open-addressed table of atomic slots that changes grow by doubling, and a ring a
// request holds never goes away under it because every ring and outgrown table is kept
// for the life of the process (each change keeps one ring, a few hundred bytes; the tables
// together stay under twice the last one). A process without keys pays one load per request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "auth/device_keys.h"

namespace vm {

// Gives the context `keys` in place of any it held; null takes its keys away. Requests
// already running keep the keys they started with.
void set_context_keys(std::uint64_t ctx_id, std::shared_ptr<const KeyRing> keys);

// Gives the context the keys of the key directory `dir` (auth/key_files.h); an empty `dir`
// takes its keys away. False, with `error` saying why and the context's keys unchanged,
// when the directory does not load or holds no key.
[[nodiscard]] bool load_context_keys(std::uint64_t ctx_id, std::string_view dir, std::string& error);

// The context's keys, or null; valid for the life of the process.
[[nodiscard]] const KeyRing* context_keys(std::uint64_t ctx_id) noexcept;

}  // namespace vm
