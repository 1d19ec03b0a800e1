// Template edits: a new signature sent as an edit of a template the receiver already holds
// (the DATA_EDIT packet), so that a device that moves or talks sends a few changed bytes
// where it would send its whole compact text. The sender picks the base among the
// device's templates that a receiver holds for sure and writes the edit only when it is
// shorter than the whole text; the receiver rebuilds the new template from its copy of
// the base. Pure functions over one device's templates; no lock of their own.
//
// Body: base template (1 byte), edit count k (1 byte), k edits of (keep, cut, add: each an
// unsigned LEB128 varint; then `add` bytes), then a difference body (mask and changed
// values) against the base's values. Each edit copies `keep` bytes of the base signature
// from where the last one ended, drops `cut` bytes and inserts the added ones; the rest of
// the base follows the last edit. docs/protocol.md gives a worked example.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fusion/packet_decoder.h"
#include "fusion/template_model.h"

namespace vm {

// Whether the receiver of a device's packets holds `record` as the sender does: it was
// sent in this process, and its last packet was handed out (a template loaded from a file
// or whose packet was lost on the way to the caller travels whole next, template_model.h).
[[nodiscard]] bool receiver_holds(const TemplateRecord& record) noexcept;

// Writes into `body` (replacing it) the edit that turns the best base among the device's
// templates that a receiver holds into the template `tid` (signature `sig`, values
// `values`), when that edit is shorter than `whole_size` bytes; the base's number, or
// nothing (with `body` unspecified). Bases with another value count, more than 128 values
// or a value the difference body cannot carry do not qualify; only the few templates sent
// last are tried (DeviceTemplates::recent), which is where a moving device's last place or
// a talking device's last message is.
[[nodiscard]] std::optional<TemplateId> write_template_edit(const DeviceTemplates& device, TemplateId tid,
                                                            std::string_view sig,
                                                            std::span<const std::string_view> values,
                                                            std::size_t whole_size, std::string& body);

// An edit body read up to its values.
struct TemplateEditBody {
  TemplateId base;
  std::string_view edits;        // the k edits, checked to be complete
  std::size_t edit_count;
  std::string_view difference;   // mask and changed values
};

// Reads the base number and the edits of `body`; nothing when the edits run past the body.
[[nodiscard]] std::optional<TemplateEditBody> read_template_edit(std::string_view body) noexcept;

// The signature the edits make of `base_sig`, written into `sig` (replacing it); false
// when an edit reaches past the base signature.
[[nodiscard]] bool apply_signature_edits(const TemplateEditBody& edit, std::string_view base_sig,
                                         std::string& sig);

// What a receiver made of an edit packet.
struct EditReceive {
  ReceiveStatus status;
  ReceivedTemplate received;  // when applied: the new template
  // Refused: whether for want of the base, and whether the refusal changed the device
  // (it forgot what it held under the edit's number, which the sender has given to
  // another signature: left there, its next heartbeat would rebuild the old one).
  bool unknown_base = false;
  bool changed = false;
};

// Applies the edit packet of template `tid` of device `aid`: template `tid` becomes the
// base's signature with the edits applied and the base's values with the changes applied,
// as a full packet would teach it, with its divergence cleared. Refused, when the device
// holds no values of the base, the body does not read, an edit reaches past the base, the
// base holds more than 128 values or the new signature cannot be rebuilt with them; with
// `expected`, a state mismatch when the new template's state does not give the check the
// packet carries, or when the base is diverged (and then the base is marked diverged).
// Every refusal forgets template `tid` of a known device.
[[nodiscard]] EditReceive receive_edit(TemplateRegistry& registry, DeviceId aid, TemplateId tid,
                                       std::string_view body, std::optional<ExpectedState> expected);

}  // namespace vm
