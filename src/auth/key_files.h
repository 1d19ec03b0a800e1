// Key files in a key directory, in the format keyfiles/ defines for the library and the
// tool alike: master-<kid>.key holds a master key as 64 lowercase hex digits and a newline,
// device-<aid>-<kid>.key a device key as 32 and a newline (names in plain decimal). A file
// is created for its owner alone (0600) and never replaces another. Loading refuses the
// whole directory when any key file in it is open to group or others, misnamed or
// malformed, so a receiver never runs on a key set its operator did not lay out. Other
// files in the directory are not looked at. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "auth/device_keys.h"
#include "keyfiles/key_hex.h"
#include "support/ids.h"

namespace vm {

// Creates dir/master-<kid>.key (or dir/device-<aid>-<kid>.key) with mode 0600 and writes the
// key to disk. False, with `error` saying why, when the file exists or cannot be written
// (then no part of it is left behind).
[[nodiscard]] bool write_master_key_file(const std::string& dir, std::uint8_t kid, const MasterKey& key,
                                         std::string& error);
[[nodiscard]] bool write_device_key_file(const std::string& dir, DeviceId aid, std::uint8_t kid,
                                         const DeviceKey& key, std::string& error);

// Every key file of `dir` in a KeyRing. Nullopt, with `error` naming the file and what is
// wrong with it, when a key file is readable or writable by group or others, is not a
// regular file, has a name that is not master-<kid>.key or device-<aid>-<kid>.key in plain
// decimal, or does not hold exactly one key as above; also when `dir` cannot be read.
[[nodiscard]] std::optional<KeyRing> load_key_directory(const std::string& dir, std::string& error);

// What a key is shown as instead of its bytes.
using keyfiles::key_fingerprint;

}  // namespace vm
