// Sending one compact fact: fuse it against a device's templates and frame its packet. The
// one road that run and relay requests, the batch and the Python API share, so that a
// fact that cannot become a packet changes no template anywhere: its timestamp is read
// and its shape checked before the encoder runs, and every decision then yields a packet.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compressor/decompose.h"
#include "compressor/fact_layout.h"
#include "auth/device_keys.h"
#include "fusion/key_frames.h"
#include "fusion/template_model.h"
#include "wire/packet_writer.h"
#include "support/ids.h"

namespace vm {

// A compact text made ready to fuse, outside any lock: its decomposition (views into the
// text), its packet timestamp, and whether it must travel whole (must_travel_whole).
struct PreparedFact {
  DecomposedFact decomposed;
  PacketTimestamp ts{};
  bool whole = false;
};

enum class SendResult {
  packet,          // appended to the output
  undecomposable,  // the text is not a compact fact; nothing changed
  no_packet,       // no packet can carry it (timestamp, or a change the encoder refuses); nothing changed
  malformed_record,  // a fact record that does not compress (send_record.h); nothing changed
  not_authenticated,  // the sender signs, and holds no key for the device; nothing changed
};

// Reads `text` into `prepared` (which keeps views into `text`). Reuses its buffers.
[[nodiscard]] SendResult prepare_fact(std::string_view text, PreparedFact& prepared);

// The same for a text that compression has just written with `layout`: the signature and
// values come from the layout, with the same result as from the text.
[[nodiscard]] SendResult prepare_written_fact(std::string_view text, const FactLayout& layout,
                                              PreparedFact& prepared);

// Devices whose files are to be written once the caller's sends are done: a batch writes
// each device once, after its last change.
struct DeferredSaves {
  std::vector<DeviceId> devices;
};

// With the lock of the context that owns `registry` held: loads the device from its file
// if the context does not know it yet, fuses the prepared fact and appends the packet to
// `out`; the packet's body is `text` (the text that was prepared, routing prefix included)
// when it travels whole. A changed device's file is written now, or noted in `deferred`
// when that is given. SendResult::no_packet appends nothing and changes no template.
// With `state_check`, heartbeats and differences carry the state check of the template's
// new state (state_check.h) in place of the CRC-8 of their body. With `key_frames` enabled
// the device's packet is also forced whole when its key frame is due at `now` (seconds on
// the caller's clock), and every packet of the device is counted.
struct SendOptions {
  bool force_full = false;
  bool state_check = false;
  // A new signature may travel as an edit of a template the receiver holds (DATA_EDIT,
  // fusion/template_edit.h) when that is shorter than its whole text; never a packet that
  // is forced whole.
  bool template_edits = false;
  KeyFrameRule key_frames;
  double now = 0;
  // Signs every packet with the device's key (auth/packet_tag.h; the secure command, the
  // key id and the tag in the route), and sends only facts newer than the device's newest
  // signed packet: SendResult::not_authenticated, changing nothing, for a device the keys
  // do not cover, no_packet for a fact not newer. Null: the packets of the published
  // format.
  const KeyRing* keys = nullptr;  // as context_keys gives them: valid for the life of the process
};

[[nodiscard]] SendResult send_prepared(TemplateRegistry& registry, DeviceId aid, SendOptions options,
                                       std::string_view text, const PreparedFact& prepared,
                                       std::optional<std::string_view> registry_root,
                                       DeferredSaves* deferred, std::string& out);

// What send_prepared reads of a prepared fact, for senders that know the signature and
// values without a decomposed text (send_record.h).
struct FactParts {
  std::string_view sig;
  std::span<const std::string_view> vals;
  PacketTimestamp ts{};
  bool whole = false;
};

// The compact text of a fact, asked for only when its packet carries it whole.
class WholeText {
 public:
  [[nodiscard]] virtual std::string_view text() = 0;

 protected:
  ~WholeText() = default;
};

// send_prepared for a fact given by its parts.
[[nodiscard]] SendResult send_parts(TemplateRegistry& registry, DeviceId aid, SendOptions options,
                                    const FactParts& fact, WholeText& whole_text,
                                    std::optional<std::string_view> registry_root, DeferredSaves* deferred,
                                    std::string& out);

// prepare_fact and send_prepared in one, for callers that hold the lock anyway.
[[nodiscard]] SendResult send_fact_text(TemplateRegistry& registry, DeviceId aid, SendOptions options,
                                        std::string_view text,
                                        std::optional<std::string_view> registry_root,
                                        DeferredSaves* deferred, std::string& out);

// With the lock of the context that owns `registry` held, for a packet that
// send_prepared made but that its caller never got (the answer did not fit): the
// template the packet names sends its next packet whole, since no receiver can hold what
// the packet would have taught it. The template change the packet made stands.
void note_not_handed_out(TemplateRegistry& registry, std::string_view packet);

// Writes the files of the devices noted in `deferred`, each once, and empties it.
void save_deferred(const TemplateRegistry& registry, DeferredSaves& deferred,
                   std::optional<std::string_view> registry_root);

}  // namespace vm
