// `tavkin encode`: facts as JSON Lines to packets. Every line is read, checked and
// compressed before the first request, so bad input stops the tool before any template
// changes or any packet is written.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "commands.h"
#include "fact_json.h"
#include "library.h"
#include "packet_io.h"

namespace tavkin {
namespace {

// One input line that parsed and compressed, held until every line has been read; `line` is the
// input line number used in later messages.
struct Prepared {
  std::size_t line;
  std::uint32_t aid;
  double timestamp;  // the fact's own, in seconds: the clock of time-based key frames
  std::string text;  // compact text
};

void complain(std::string_view message) { fmt::print(stderr, "tavkin encode: {}\n", message); }

// Reads the whole configuration file and hands it to the same reader that parses the facts; on an
// unreadable file or a rejected text it complains and returns nullopt, so the caller only has to
// test the optional.
std::optional<CompressorSettings> load_settings(const std::string& path, JsonReader& reader) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    complain(fmt::format("cannot read the configuration {}: {}", path, std::strerror(errno)));
    return std::nullopt;
  }
  const std::string text(std::istreambuf_iterator<char>(in), {});
  auto parsed = reader.settings(text);
  if (!parsed.value) complain(fmt::format("{}: {}", path, parsed.error));
  return parsed.value;
}

// Why a run request gave no packet, in words.
std::string run_failure(const Answer& answer, std::uint32_t aid) {
  // A zero result means the library answered but made no packet, as distinct from an error answer.
  if (answer.result == 0) {
    return "the library made no packet (a changed value longer than 255 bytes, or a timestamp no packet can "
           "carry)";
  }
  // A negative result carries the size the packet needed, so negating it gives the byte count; the
  // limit is the one `run_encode` passes to `call_run`.
  if (answer.result < 0) return fmt::format("the packet needed {} bytes, more than the tool allowed", -answer.result);
  // With keys loaded, this error covers both a device without a key and a fact not newer than that
  // device's newest signed packet; neither case can be told apart here.
  if (answer_error(answer.bytes) == "not_authenticated") {
    return fmt::format("device {} has no key in the key directory, or the fact is not newer than its newest "
                       "signed packet: no packet",
                       aid);
  }
  return fmt::format("the library answered {}", answer.bytes);
}

}  // namespace

int run_encode(const EncodeOptions& options) {
  JsonReader reader;
  const auto settings = load_settings(options.config_path, reader);
  if (!settings) return 1;
  auto compressor = Compressor::create(*settings);
  if (!compressor) {
    complain("the library refused the configuration");
    return 1;
  }
  if (!options.keys.empty()) {
    if (const auto error = set_context_keys(options.ctx, options.keys)) {
      complain(fmt::format("the key directory {} does not load: {}", options.keys, *error));
      return 1;
    }
  }

  // All of standard input is read first, so parsing and compression of every line happen before
  // any run request changes a template.
  const std::string input = read_stdin();
  std::vector<Prepared> facts;
  int status = 0;
  for (const Line& line : content_lines(input)) {
    auto fact = reader.fact(line.text);
    std::optional<std::string> text;
    if (fact.value) text = compressor->compress(fact_record(*fact.value));
    // A line fails either because it is not a valid fact or because the compressor refused its
    // record. With `keep_going` the line is skipped and the exit status becomes 1, but the
    // remaining lines are still encoded.
    if (!fact.value || !text) {
      complain(fmt::format("line {}: {}", line.number, fact.value ? "the library refused the fact record" : fact.error));
      if (!options.keep_going) return 1;
      status = 1;
      continue;
    }
    // A fact without its own aid is sent under `default_aid`.
    facts.push_back({line.number, fact.value->aid.value_or(options.default_aid), fact.value->timestamp, std::move(*text)});
  }

  std::string out, buffer;
  const SendSwitches send{.state_check = options.state_check,
                          .template_edits = options.template_edits,
                          .key_frames = {options.keyframe_every, options.keyframe_seconds}};
  for (const Prepared& fact : facts) {
    const std::string request =
        run_request(options.ctx, fact.text, fact.aid, options.full, options.registry, send, fact.timestamp);
    // The packet may be no larger than the fact's compact text; a bigger one comes back as a
    // negative result.
    const Answer answer = call_run(request, fact.text.size(), buffer);
    // Packets begin with a data command byte, error answers with "{".
    if (answer.result <= 0 || answer.bytes.front() == '{') {
      complain(fmt::format("line {}: {}", fact.line, run_failure(answer, fact.aid)));
      status = 1;
      // Breaking here still falls through to the final write, so packets made before the failure
      // reach standard output.
      if (!options.keep_going) break;
      continue;
    }
    append_packet(out, answer.bytes, options.format);
    // Output is flushed in chunks of about 64 KiB so a long input does not build one huge buffer.
    if (out.size() >= (1u << 16)) {
      if (!write_stdout(out)) {
        complain(fmt::format("cannot write the packets: {}", std::strerror(errno)));
        return 1;
      }
      out.clear();
    }
  }
  if (!write_stdout(out)) {
    complain(fmt::format("cannot write the packets: {}", std::strerror(errno)));
    return 1;
  }
  // The status is 1 when any line was skipped or failed, even though the packets that were made
  // were written.
  return status;
}

}  // namespace tavkin
