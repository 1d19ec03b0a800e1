// tavkin: the command-line tool over the library's public C interface. Parses arguments
// and hands each subcommand its options; the work lives in cmd_*.cpp.
#include <CLI/CLI.hpp>

#include "commands.h"
#include "velmarinthos_tavkin.h"

#if VM_WITH_GATEWAY
#include "broker_commands.h"
#endif

namespace {

// Exit status for any argument error; help and version requests still exit with 0 through the
// catch below.
constexpr int kUsageError = 2;

// Asks the library for its version string in a zero-filled 32-byte buffer, so text shorter than
// the buffer stays terminated. Any return other than 1 gives "unknown", which --version then
// prints.
std::string library_version() {
  std::uint8_t buf[32] = {};
  return vm_tavkin_version(buf, sizeof buf) == 1 ? std::string(reinterpret_cast<char*>(buf)) : "unknown";
}

// Adds --hex, and with with_binary also --binary; each sets `format` when given. The two exclude
// each other, so at most one changes the format, and with neither it keeps its value. The lambdas
// hold `format` by reference, so it must live until parsing ends, as the option structs in main
// do. Every call in main passes true.
void add_packet_format_flags(CLI::App* cmd, tavkin::PacketFormat& format, bool with_binary) {
  auto* hex = cmd->add_flag_callback("--hex", [&format] { format = tavkin::PacketFormat::hex; },
                                     "packets as hexadecimal text, one per line");
  if (with_binary) {
    auto* bin = cmd->add_flag_callback("--binary", [&format] { format = tavkin::PacketFormat::binary; },
                                       "packets as binary records: 4-byte big-endian length, then the bytes");
    hex->excludes(bin);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"tavkin: sensor facts to compact texts, wire packets and back, over velmarinthos_tavkin"};
  // --version prints the library's version, not one of this tool.
  app.set_version_flag("--version", library_version());
  // Exactly one top-level subcommand must be given; without one, parsing fails and the program
  // exits with kUsageError.
  app.require_subcommand(1);
  // Each subcommand's callback stores its command's result here while app.parse runs, and main
  // returns it afterwards.
  int status = 0;

  tavkin::DemoOptions demo;
  auto* demo_cmd = app.add_subcommand("demo", "simulate a small sensor fleet and send every fact through the whole road");
  // The option is kept so the callback can tell by count() whether --facts was given.
  // capture_default_str only shows the struct's default in the help.
  auto* demo_facts = demo_cmd->add_option("--facts", demo.facts, "number of facts (with --loss: default 100000)")
                         ->capture_default_str()->check(CLI::Range(1ULL, 100'000'000ULL));
  demo_cmd->add_option("--devices", demo.devices, "number of devices")->capture_default_str()->check(CLI::Range(1U, 100'000U));
  // Held, like several option pointers below, so that --loss can exclude it.
  auto* demo_registry =
      demo_cmd->add_option("--registry", demo.registry, "keep templates as device files under DIR/sender and DIR/receiver");
  demo_cmd->add_option("--seed", demo.seed, "seed of the simulation")->capture_default_str();
  demo_cmd->add_flag("--via-run", demo.via_run, "one run request per fact instead of batch requests");
  demo_cmd->add_option("--batch-size", demo.batch_size, "facts per batch request")->capture_default_str()->check(CLI::Range(1U, 100'000U));
  auto* demo_facts_out =
      demo_cmd->add_option("--facts-out", demo.facts_out, "also write the simulated facts as JSON Lines to this file");
  demo_cmd->add_flag("--quiet", demo.quiet, "no progress bar");
  auto* demo_moving = demo_cmd->add_flag("--moving", demo.moving,
                     "a fleet that moves (a new geohash per fact) and sends free-text messages, with a receiver "
                     "that restarts half-way and recovers from its registry files and key frames");
  // Kept for the same count() test as --facts; N runs from 1 to 10^9.
  auto* demo_keyframes =
      demo_cmd->add_option("--keyframe-every", demo.keyframe_every,
                           "force a full packet every N packets of a device (with --loss: default 100)")
          ->check(CLI::Range(1ULL, 1'000'000'000ULL));
  demo_cmd->add_option("--keyframe-seconds", demo.keyframe_seconds,
                       "force a full packet once T seconds of fact time passed since a device's last one")
      ->check(CLI::PositiveNumber);
  // --template-edits and --no-template-edits write the same field and do not exclude each other.
  // Both may be given, and then whichever callback runs last decides; with neither, the field
  // keeps its default.
  demo_cmd->add_flag_callback("--template-edits", [&] { demo.template_edits = true; },
                              "send a device's new template as an edit of one the receiver holds when that is "
                              "shorter (the default with --moving)");
  demo_cmd->add_flag_callback("--no-template-edits", [&] { demo.template_edits = false; },
                              "send every new template whole, as published");
  // Excluded by --loss, which itself runs one receiver that checks state and one that does not.
  auto* demo_plain = demo_cmd->add_flag_callback("--no-state-check", [&] { demo.state_check = false; },
                                                 "send the published bytes (no state checks) to a receiver that "
                                                 "does not check");
  auto* demo_keys = demo_cmd->add_option("--keys", demo.keys,
                                         "key directory: the sender signs every packet and the receiver takes only "
                                         "packets that verify");
  // The share must lie in 0 to 1 inclusive. Combining --loss with --no-state-check, --moving,
  // --registry, --facts-out or --keys is rejected as a usage error.
  demo_cmd->add_option("--loss", demo.loss,
                       "send over a link that drops this share of the packets (0 to 1) to a receiver that requires "
                       "state checks and one that does not, and count their right, refused and wrong facts")
      ->check(CLI::Range(0.0, 1.0))
      ->excludes(demo_plain)->excludes(demo_moving)->excludes(demo_registry)->excludes(demo_facts_out)
      ->excludes(demo_keys);
  // Runs after demo's options are parsed. With a loss set, --facts and --keyframe-every become
  // 100000 and 100 only when they were absent (count() is 0). An explicit value is never
  // overridden, even one equal to the normal default.
  demo_cmd->callback([&] {
    if (demo.loss) {  // enough facts and key frames for loss to show its effect
      if (demo_facts->count() == 0) demo.facts = 100'000;
      if (demo_keyframes->count() == 0) demo.keyframe_every = 100;
    }
    status = tavkin::run_demo(demo);
  });

  tavkin::EncodeOptions encode;
  // --config is the only required encode option; every other one keeps EncodeOptions' default when
  // absent.
  auto* encode_cmd = app.add_subcommand("encode", "facts as JSON Lines on standard input to packets on standard output, one standard Base64 line each unless --hex or --binary");
  encode_cmd->add_option("--config", encode.config_path, "compressor configuration (JSON file)")->required();
  encode_cmd->add_option("--ctx", encode.ctx, "sending context number")->capture_default_str();
  encode_cmd->add_option("--registry", encode.registry, "registry directory of the sender's device files");
  encode_cmd->add_option("--aid", encode.default_aid, "device id of facts without an \"aid\" member")->capture_default_str();
  encode_cmd->add_flag("--full", encode.full, "send every fact as a full packet");
  encode_cmd->add_flag("--keep-going", encode.keep_going, "report bad facts and go on with the next");
  encode_cmd->add_option("--keyframe-every", encode.keyframe_every,
                         "key frames: force a full packet every N packets of a device")
      ->check(CLI::Range(1ULL, 1'000'000'000ULL));
  encode_cmd->add_option("--keyframe-seconds", encode.keyframe_seconds,
                         "key frames: force a full packet once T seconds (of the facts' timestamps) passed since a "
                         "device's last full packet")
      ->check(CLI::PositiveNumber);
  // A plain flag that sets template_edits to true; unlike demo, encode has no flag that turns it
  // off.
  encode_cmd->add_flag("--template-edits", encode.template_edits,
                       "send a device's new template as an edit of one the receiver holds when that is shorter "
                       "(only receivers built from this library understand it)");
  // Only turns the state check off; with no such flag, state_check keeps EncodeOptions' default.
  encode_cmd->add_flag_callback("--no-state-check", [&] { encode.state_check = false; },
                                "heartbeats and differences end their body with its CRC-8, as published, instead of "
                                "the state check");
  encode_cmd->add_option("--keys", encode.keys,
                         "key directory: sign every packet (a device without a key there gets no packet)");
  // Output format: --hex or --binary, exclusive; with neither, format keeps EncodeOptions'
  // default.
  add_packet_format_flags(encode_cmd, encode.format, true);
  encode_cmd->callback([&] { status = tavkin::run_encode(encode); });

  tavkin::DecodeOptions decode;
  auto* decode_cmd = app.add_subcommand("decode", "packets on standard input (standard Base64 lines unless --hex or --binary) to JSON Lines on standard output");
  decode_cmd->add_option("--ctx", decode.ctx, "receiving context number")->capture_default_str();
  decode_cmd->add_option("--registry", decode.registry, "registry directory of the receiver's device files");
  decode_cmd->add_flag("--keep-going", decode.keep_going, "report bad packets and go on with the next");
  // The range takes -VM_MAX_PRECISION to VM_MAX_PRECISION inclusive, so negative precisions are
  // accepted.
  decode_cmd->add_option("--precision", decode.precision,
                         "the sender's precision (decimals): reading values as the sender gave them, instead of the "
                         "library's fixed scale of 4")
      ->check(CLI::Range(-VM_MAX_PRECISION, VM_MAX_PRECISION));
  decode_cmd->add_flag_callback("--no-state-check", [&] { decode.state_check = false; },
                                "for senders of the published bytes: do not require the state check of heartbeats "
                                "and differences");
  decode_cmd->add_option("--keys", decode.keys,
                         "key directory: take only signed packets that verify and are newer than their device's "
                         "newest; others are answered \"not_authenticated\"");
  // Decode accepts the same three formats as encode, chosen by the same flags.
  add_packet_format_flags(decode_cmd, decode.format, true);
  decode_cmd->callback([&] { status = tavkin::run_decode(decode); });

  tavkin::InspectOptions inspect;
  auto* inspect_cmd = app.add_subcommand("inspect", "explain one packet");
  // Positional and not required, so inspect also parses with no packet given.
  inspect_cmd->add_option("packet", inspect.packet, "the packet as Base64 or hexadecimal; standard input when absent or -");
  // --hex and --base64 set inspect.format and exclude each other; with neither, the format keeps
  // InspectOptions' default.
  auto* as_hex = inspect_cmd->add_flag_callback("--hex", [&] { inspect.format = tavkin::PacketFormat::hex; },
                                                "the packet is hexadecimal");
  auto* as_b64 = inspect_cmd->add_flag_callback("--base64", [&] { inspect.format = tavkin::PacketFormat::base64; },
                                                "the packet is standard Base64");
  as_hex->excludes(as_b64);
  inspect_cmd->add_option("--registry", inspect.registry,
                          "receiver's registry directory: to label a difference packet's values, and to say whether "
                          "a state check holds against the device's file");
  inspect_cmd->add_option("--keys", inspect.keys,
                          "key directory: whether a signed packet's tag verifies under its device's key");
  inspect_cmd->callback([&] { status = tavkin::run_inspect(inspect); });

  tavkin::CaptureOptions capture;
  auto* capture_cmd = app.add_subcommand("capture", "packets as a pcap file of UDP datagrams, one per packet");
  capture_cmd->add_option("-o,--output", capture.out, "the pcap file to write (- for standard output)")->required();
  // Kept so --facts, --devices and --seed can require it through needs(); any of them without
  // --demo is a usage error.
  auto* capture_demo = capture_cmd->add_flag("--demo", capture.demo, "packets of the demo fleet instead of standard input");
  capture_cmd->add_option("--facts", capture.facts, "with --demo: number of facts")->capture_default_str()
      ->check(CLI::Range(1ULL, 10'000'000ULL))->needs(capture_demo);
  capture_cmd->add_option("--devices", capture.devices, "with --demo: number of devices")->capture_default_str()
      ->check(CLI::Range(1U, 100'000U))->needs(capture_demo);
  capture_cmd->add_option("--seed", capture.seed, "with --demo: seed of the simulation")->capture_default_str()
      ->needs(capture_demo);
  // 1 to 65535, so port 0 is refused.
  capture_cmd->add_option("--port", capture.port, "UDP port of both ends of every datagram")->capture_default_str()
      ->check(CLI::Range(1, 65535));
  // The same --hex and --binary flags as encode and decode, here setting capture.format.
  add_packet_format_flags(capture_cmd, capture.format, true);
  capture_cmd->callback([&] { status = tavkin::run_capture(capture); });

  tavkin::RegistryShowOptions show;
  auto* registry_cmd = app.add_subcommand("registry", "look at registry directories");
  // registry does nothing by itself; exactly one of its subcommands, here only show, must follow.
  registry_cmd->require_subcommand(1);
  auto* show_cmd = registry_cmd->add_subcommand("show", "list a directory's devices, or show one device's templates");
  // dir is required. aid is optional, and show's help says that without it the directory's devices
  // are listed instead of one device's templates.
  show_cmd->add_option("dir", show.root, "registry directory")->required();
  show_cmd->add_option("aid", show.aid, "device id");
  show_cmd->callback([&] { status = tavkin::run_registry_show(show); });

  // Kids are read as numbers: CLI11 would read a one-byte integer as a character.
  unsigned keys_kid = 0;
  // keys_kid is shared by new and derive. keys requires exactly one subcommand, so in any run only
  // one of them fills and reads it.
  tavkin::KeysNewOptions keys_new;
  tavkin::KeysDeriveOptions keys_derive;
  tavkin::KeysShowOptions keys_show;
  auto* keys_cmd = app.add_subcommand("keys", "packet authentication keys in a key directory");
  // Exactly one of new, derive or show must follow keys.
  keys_cmd->require_subcommand(1);
  auto* keys_new_cmd = keys_cmd->add_subcommand("new", "make a master key: DIR/master-K.key (DIR made owner-only "
                                                       "when missing); an existing key file is never replaced");
  keys_new_cmd->add_option("dir", keys_new.dir, "key directory")->required();
  keys_new_cmd->add_option("--kid", keys_kid, "key id K, 0 to 255")->capture_default_str()->check(CLI::Range(0u, 255u));
  keys_new_cmd->callback([&] {
    // The range check already held the value to 0..255, so this narrowing loses nothing; --kid 7
    // gives kid 7, and --kid 256 never reaches here.
    keys_new.kid = static_cast<std::uint8_t>(keys_kid);
    status = tavkin::run_keys_new(keys_new);
  });
  auto* keys_derive_cmd = keys_cmd->add_subcommand(
      "derive", "write device AID's own key, DIR/device-AID-K.key, from DIR/master-K.key: what to provision the "
                "device with");
  keys_derive_cmd->add_option("dir", keys_derive.dir, "key directory")->required();
  keys_derive_cmd->add_option("aid", keys_derive.aid, "device id")->required();
  keys_derive_cmd->add_option("--kid", keys_kid, "key id K of the master, 0 to 255")->capture_default_str()
      ->check(CLI::Range(0u, 255u));
  keys_derive_cmd->callback([&] {
    keys_derive.kid = static_cast<std::uint8_t>(keys_kid);
    status = tavkin::run_keys_derive(keys_derive);
  });
  auto* keys_show_cmd = keys_cmd->add_subcommand("show", "list a key directory's key files by fingerprint, and "
                                                         "say which ones a receiver would refuse");
  keys_show_cmd->add_option("dir", keys_show.dir, "key directory")->required();
  keys_show_cmd->add_flag("--reveal", keys_show.reveal, "print the keys in full instead of their fingerprints");
  keys_show_cmd->callback([&] { status = tavkin::run_keys_show(keys_show); });

#if VM_WITH_GATEWAY
  // Only in builds with VM_WITH_GATEWAY; status is handed over along with app.
  tavkin::add_broker_commands(app, status);
#endif

  // Wrong arguments exit with 2, the usual status of a usage error; --help and --version 0.
  try {
    // Parsing also runs the chosen subcommand's callback, so the command's work happens inside
    // this call.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help, version or error text; any non-zero code CLI11 returns for it
    // becomes kUsageError.
    return app.exit(e) == 0 ? 0 : kUsageError;
  }
  // Reached only after a successful parse; returns the status the subcommand's callback stored.
  return status;
}
