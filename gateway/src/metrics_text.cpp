// The gateway's counters as Prometheus text; see metrics_text.h.
#include "metrics_text.h"

#include <fmt/format.h>

namespace tavkin {
namespace {

// Put before every family name, in HELP, TYPE and sample lines alike.
constexpr std::string_view kPrefix = "tavkin_gateway_";

using Labels = std::vector<std::pair<std::string_view, std::string>>;

// Collects Prometheus text. family() writes the HELP and TYPE lines and sets the name that later
// sample() calls use, so each family's samples must follow its own family() call. name_ is a view
// of the caller's name, and the callers pass literals.
class Exposition {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    name_ = name;
    // For ("facts_decoded_total", "counter", h) this writes "# HELP
    // tavkin_gateway_facts_decoded_total h" and then "# TYPE tavkin_gateway_facts_decoded_total
    // counter".
    fmt::format_to(std::back_inserter(out_), "# HELP {}{} {}\n# TYPE {}{} {}\n", kPrefix, name, help, kPrefix, name,
                   type);
  }

  // A sample of the current family; `suffix` for a histogram's _bucket, _sum and _count.
  template <typename Value>
  void sample(const Value& value, const Labels& labels = {}, std::string_view suffix = "") {
    // A sample is written as prefix, family name, suffix, labels and value:
    // tavkin_gateway_packets_dead_total{reason="malformed"} 0.
    fmt::format_to(std::back_inserter(out_), "{}{}{}", kPrefix, name_, suffix);
    if (!labels.empty()) {
      out_ += '{';
      for (std::size_t i = 0; i < labels.size(); ++i) {
        // Labels are separated by commas and each value is escaped, so a quote or newline in it
        // cannot end the label.
        fmt::format_to(std::back_inserter(out_), "{}{}=\"{}\"", i ? "," : "", labels[i].first,
                       escape_label_value(labels[i].second));
      }
      out_ += '}';
    }
    fmt::format_to(std::back_inserter(out_), " {}\n", value);
  }

  void counter(std::string_view name, std::string_view help, std::uint64_t value) {
    family(name, "counter", help);
    sample(value);
  }

  void gauge(std::string_view name, std::string_view help, std::uint64_t value) {
    family(name, "gauge", help);
    sample(value);
  }

  // One sample per device still counted, labelled by its id, then device="other" for the rest, all
  // in one counter family.
  void by_device(std::string_view name, std::string_view help, const RecentDevices& counts) {
    family(name, "counter", help);
    for (const auto& entry : counts.devices()) sample(entry.count, {{"device", std::to_string(entry.device)}});
    sample(counts.other(), {{"device", "other"}});
  }

  // Prometheus buckets are cumulative, so the per-bucket counts are added up: bounds {0.1, 1} with
  // buckets {2, 3} and count 6 give le=0.1 2, le=1 5 and le=+Inf 6.
  void histogram(std::string_view name, std::string_view help, const Histogram& h) {
    family(name, "histogram", help);
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < h.bounds().size(); ++i) {
      cumulative += h.buckets()[i];
      sample(cumulative, {{"le", fmt::format("{}", h.bounds()[i])}}, "_bucket");
    }
    // +Inf takes the total count, as the format requires for the last bucket.
    sample(h.count(), {{"le", "+Inf"}}, "_bucket");
    sample(h.sum(), {}, "_sum");
    sample(h.count(), {}, "_count");
  }

  // Moves the text out; call it once, after the last family.
  [[nodiscard]] std::string take() { return std::move(out_); }

 private:
  std::string out_;
  std::string_view name_;
};

}  // namespace

// Escapes what the exposition format requires in a label value: backslash, double quote and
// newline. a"b becomes a\"b, and other bytes pass unchanged.
std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string metrics_text(const GatewaySnapshot& snapshot) {
  const GatewayCounters& c = snapshot.counters;
  // One Exposition per call; every family below writes its own HELP and TYPE before its samples.
  Exposition e;
  e.counter("messages_received_total", "Messages the broker delivered (one packet or a batch of packets each).",
            c.messages_received);
  e.counter("messages_redelivered_total", "Delivered messages the broker marked redelivered.", c.messages_redelivered);
  e.counter("packets_decoded_total", "Packets in decoded messages, whatever their outcome.", c.packets_decoded);
  e.counter("facts_decoded_total", "Facts decoded from packets and published.", c.facts_decoded);
  e.counter("packets_already_applied_total",
            "Packets the registry files record as applied before (saved at a checkpoint whose acknowledgements were "
            "lost): nothing published.",
            c.packets_already_applied);
  // Written by hand, like partition lag and checkpoints below: one family, then a sample per
  // reason with 0 when uncounted, so every reason's series exists from the first scrape.
  e.family("packets_dead_total", "counter", "Packets dead-lettered, by reason.");
  for (const DeadReason reason : kDeadReasons) {
    const auto it = c.packets_dead.find(reason);
    e.sample(it == c.packets_dead.end() ? 0 : it->second, {{"reason", std::string(dead_reason_name(reason))}});
  }
  // The help says how many devices each table keeps, taken from its capacity.
  e.by_device("unknown_templates_total",
              fmt::format("Packets dead-lettered for an unknown template (the device must send a full packet), for "
                          "the {} devices counted most recently; the others under device=\"other\".",
                          c.unknown_templates.capacity()),
              c.unknown_templates);
  e.by_device("state_mismatches_total",
              fmt::format("Packets dead-lettered for a state check that does not hold (the device must send a full "
                          "packet), for the {} devices counted most recently; the others under device=\"other\".",
                          c.state_mismatches.capacity()),
              c.state_mismatches);
  e.by_device("not_authenticated_total",
              fmt::format("Packets dead-lettered as not authenticated (unsigned, a tag that does not verify, or not "
                          "newer than the device's newest), by the device they claim, for the {} devices counted most "
                          "recently; the others under device=\"other\".",
                          c.not_authenticated.capacity()),
              c.not_authenticated);
  e.counter("messages_acknowledged_total", "Messages acknowledged at checkpoints.", c.messages_acknowledged);
  e.counter("packets_acknowledged_total", "Packets in the messages acknowledged at checkpoints.",
            c.packets_acknowledged);
  e.counter("facts_acknowledged_total", "Facts of the messages acknowledged at checkpoints (each confirmed first).",
            c.facts_acknowledged);

  std::uint64_t held = 0;
  // The gauge counts the partitions whose held flag is set in the snapshot.
  for (const PartitionStatus& p : snapshot.partitions) held += p.held ? 1 : 0;
  e.gauge("partitions_held", "Partitions whose lock this gateway holds (it decodes their packets).", held);
  e.family("partition_lag_messages", "gauge",
           "Messages ready in the queue of each partition this gateway holds, as last asked of the broker.");
  // Only partitions with a lag value get a sample; the family's HELP and TYPE are written even
  // when none has one.
  for (std::size_t k = 0; k < snapshot.partitions.size(); ++k) {
    if (snapshot.partitions[k].lag) e.sample(*snapshot.partitions[k].lag, {{"partition", std::to_string(k)}});
  }

  e.family("checkpoints_total", "counter", "Checkpoints that acknowledged, by what triggered them.");
  // One sample per trigger in the map, labelled by its name.
  for (const auto& [trigger, n] : c.checkpoints) e.sample(n, {{"trigger", trigger}});
  e.counter("checkpoints_failed_total",
            "Checkpoints whose registry files (or --jsonl file) could not be written: nothing acknowledged.",
            c.checkpoints_failed);
  e.histogram("checkpoint_duration_seconds", "Checkpoints from their trigger to the last acknowledgement.",
              c.checkpoint_seconds);
  e.histogram("checkpoint_save_seconds",
              "Writing a checkpoint's registry files, with fsync unless --no-fsync (partitions in parallel).",
              c.save_seconds);
  e.histogram("checkpoint_files", "Registry files a checkpoint wrote.", c.checkpoint_files);
  e.histogram("checkpoint_bytes", "Bytes of the registry files a checkpoint wrote.", c.checkpoint_bytes);
  e.counter("sessions_started_total", "Broker sessions started (the first connection and every reconnection).",
            c.sessions_started);
  return e.take();
}

}  // namespace tavkin
