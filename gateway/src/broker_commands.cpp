// Command-line wiring of the broker subcommands; see broker_commands.h.
#include "broker_commands.h"

#include <CLI/CLI.hpp>

#include "gateway.h"

namespace tavkin {

// Registers the `gateway`, `publish` and `collect` subcommands on a CLI11 app. Each binds its
// options to a function-static options struct, and its callback passes that struct to the matching
// run_* function and stores the returned exit status in `status`. Parsing fills the structs first;
// CLI11 then calls the chosen subcommand's callback, so `status` is written only for a subcommand
// that ran and must stay alive until parsing ends. The Range checks here reject out-of-range
// values during parsing. Rules that span two options, such as --prefer below --of or --batch
// without --mqtt, are checked in run_gateway and run_publish, which report them as bad options.
void add_broker_commands(CLI::App& app, int& status) {
  // Static so that the storage CLI11 binds to, and the captureless flag lambdas below, outlive
  // this function.
  static GatewayOptions gateway;
  auto* gw = app.add_subcommand("gateway", "receive packets from the broker's partitions, decode them, publish the facts");
  // The footer's exit codes are the ones the gateway's run loop and run_gateway return: stop,
  // start failure, usage, no broker, and work left unacknowledged.
  gw->footer(
      "Exit status: 0 stopped by SIGTERM/SIGINT with all work finished; 1 could not start (registry root,\n"
      "key directory or output file); 2 bad options; 3 no broker reachable for --give-up-after seconds;\n"
      "4 stopped with packets unfinished (the broker delivers them again). A status line (one JSON object)\n"
      "goes to standard error every --status seconds; --metrics-port serves the same counters at /metrics for\n"
      "Prometheus.");
  gw->add_option("--brokers", gateway.brokers, "broker addresses host:port, comma separated, tried in turn")
      ->capture_default_str();
  gw->add_option("--registry", gateway.registry_root, "registry root shared by all gateways")->required();
  gw->add_option("--partitions", gateway.partitions, "number of partition queues")
      ->capture_default_str()->check(CLI::Range(1U, 1000U));
  gw->add_option("--name", gateway.name, "this gateway's name in facts and log lines (default gw-<pid>)");
  gw->add_option("--jsonl", gateway.jsonl_out, "also append every published fact to this file");
  gw->add_option("--prefetch", gateway.prefetch, "unacknowledged messages per partition (room for a checkpoint's worth)")
      ->capture_default_str()->check(CLI::Range(1, 65535));
  // Only the range is checked here; run_gateway rejects a --prefer that is not below --of.
  gw->add_option("--prefer", gateway.prefer_index, "with --of: subscribe at once to the partitions k with k % OF == PREFER")
      ->check(CLI::Range(0U, 999U));
  // With 0, connect consumes every partition at once and leaves nothing on standby.
  gw->add_option("--of", gateway.prefer_count, "number of gateways sharing the partitions (0: subscribe to all at once)")
      ->capture_default_str()->check(CLI::Range(0U, 1000U));
  gw->add_option("--standby-after", gateway.standby_seconds, "seconds before subscribing to the other partitions")
      ->capture_default_str()->check(CLI::Range(0.0, 3600.0));
  gw->add_option("--status", gateway.status_seconds, "seconds between status lines")
      ->capture_default_str()->check(CLI::Range(0.1, 3600.0));
  gw->add_option("--metrics-port", gateway.metrics_port, "serve /metrics for Prometheus on this TCP port (0: no endpoint)")
      ->capture_default_str()->check(CLI::Range(0, 65535));
  gw->add_option("--metrics-address", gateway.metrics_address, "numeric IPv4 or IPv6 address the metrics endpoint listens on")
      ->capture_default_str();
  gw->add_option("--drain", gateway.drain_seconds, "seconds to finish in-flight work after SIGTERM")
      ->capture_default_str()->check(CLI::Range(0.0, 3600.0));
  gw->add_option("--give-up-after", gateway.give_up_seconds, "exit 3 after this many seconds without a broker (0: never)")
      ->capture_default_str()->check(CLI::Range(0.0, 1e9));
  gw->add_option("--queue", gateway.packets_queue, "partition queues are QUEUE.0 .. QUEUE.N-1")->capture_default_str();
  gw->add_option("--facts-exchange", gateway.facts_exchange, "exchange the facts go to")->capture_default_str();
  gw->add_option("--dead-exchange", gateway.dead_exchange, "exchange undecodable packets go to")->capture_default_str();
  // The flag can only turn the check off; it never turns it back on.
  gw->add_flag_callback("--no-state-check", [] { gateway.state_check = false; },
                        "for senders of the published bytes: do not require the state check of heartbeats and "
                        "differences");
  gw->add_option("--keys", gateway.keys,
                 "key directory: take only signed packets that verify and are newer than their device's newest; "
                 "dead-letter the others (not_authenticated)");
  gw->add_option("--checkpoint-packets", gateway.checkpoint_packets,
                 "checkpoint (confirms, registry files saved, acknowledgements) every this many decoded packets")
      ->capture_default_str()->check(CLI::Range(1U, 1'000'000U));
  // policy_of turns this into microseconds, so 1.5 ms becomes 1500. It is also the retry delay
  // after a failed save.
  gw->add_option("--checkpoint-ms", gateway.checkpoint_ms, "and at the latest this many milliseconds after a decode")
      ->capture_default_str()->check(CLI::Range(1.0, 3'600'000.0));
  // CLI11's "!" prefix makes --no-fsync store false. save_partition passes VM_SAVE_FSYNC only when
  // this is true.
  gw->add_flag("--fsync,!--no-fsync", gateway.fsync,
               "registry files reach the disk before the acknowledgements (default; --no-fsync: they may be lost "
               "with a power loss)");
  gw->add_flag("--facts-batch", gateway.facts_batch,
               "publish one message per input message holding its facts as JSON Lines");
  // The run loop treats 0 as off. The range makes any value given on the command line at least 1,
  // so the kill follows checkpoint K of this process.
  gw->add_option("--test-kill-after-checkpoint", gateway.test_kill_after_checkpoint,
                 "for fault tests only: SIGKILL this gateway after the K-th checkpoint's files are saved, before "
                 "its acknowledgements")
      ->check(CLI::Range(1U, 1'000'000'000U));
  // Captures `status` by reference, which is why it must outlive parsing.
  gw->callback([&status] { status = run_gateway(gateway); });

  static PublishOptions publish;
  auto* pub = app.add_subcommand("publish", "send the demo fleet's packets to the broker, routed by device");
  pub->add_option("--brokers", publish.brokers, "broker addresses host:port, comma separated, tried in turn")->capture_default_str();
  pub->add_option("--exchange", publish.exchange, "consistent-hash exchange of the partitions")->capture_default_str();
  // The ULL bounds match the uint64_t field, so CLI11 compares values of the same type.
  pub->add_option("--facts", publish.facts, "number of facts")->capture_default_str()->check(CLI::Range(1ULL, 100'000'000ULL));
  pub->add_option("--devices", publish.devices, "number of devices")->capture_default_str()->check(CLI::Range(1U, 100'000U));
  pub->add_flag("--moving", publish.moving, "a fleet whose devices move (a new geohash with every fact) and talk, as in demo --moving");
  pub->add_option("--seed", publish.seed, "seed of the simulation")->capture_default_str();
  // With a rate above 0, fact i+1 is due at start + (i+1)/rate seconds. For example, with --rate
  // 100 the 50th fact waits until 0.5 s.
  pub->add_option("--rate", publish.rate, "facts per second (0: as fast as confirmed)")->capture_default_str()->check(CLI::Range(0.0, 1e9));
  // Counts messages, not facts: a batch of many packets takes one slot. With --mqtt the value is
  // also passed to MqttSession::open, capped at 65535.
  pub->add_option("--window", publish.window, "publishes awaiting confirmation")->capture_default_str()->check(CLI::Range(1U, 100'000U));
  pub->add_option("--registry", publish.registry, "the sender's registry directory");
  pub->add_option("--expect-out", publish.expect_out, "write each fact's expected receiver answer as JSON Lines");
  // Each fact's aid is offset by first_device * 7919. For example, --first-device 3 adds 23757,
  // keeping two senders' device ids apart.
  pub->add_option("--first-device", publish.first_device,
                  "number the fleet's devices from this index (senders sharing a broker need disjoint devices)")
      ->capture_default_str()->check(CLI::Range(0U, 1'000'000U));
  // Passed as SendSwitches::key_frames together with a 0.
  pub->add_option("--keyframe-every", publish.keyframe_every,
                  "a device's every N-th packet is full, so a receiver that lost its state recovers (0: never)")
      ->capture_default_str()->check(CLI::Range(0ULL, 1'000'000'000ULL));
  // With 0, Publisher keeps no edges and publishes each packet under its device's routing key.
  // run_publish refuses a batch above 0 together with --mqtt.
  pub->add_option("--batch", publish.batch,
                  "pack up to N packets of an edge sender into one message (0: one packet per message, routed by "
                  "device)")
      ->capture_default_str()->check(CLI::Range(0U, 100'000U));
  // Used only when --batch is above 0. For example, aid 25 with 12 edges goes to edge 25 % 12 = 1
  // and is published under "edge-1".
  pub->add_option("--edges", publish.edges,
                  "with --batch: edge senders (a device belongs to edge aid % E; the edge's name is the routing key)")
      ->capture_default_str()->check(CLI::Range(1U, 100'000U));
  // pace also wakes every max(1, batch_ms/4) ms to flush stale batches. The default of 50 gives
  // 12.5 ms.
  pub->add_option("--batch-ms", publish.batch_ms, "with --batch: send a batch that is not full after this many ms")
      ->capture_default_str()->check(CLI::Range(0.0, 60'000.0));
  pub->add_option("--packets-out", publish.packets_out,
                  "write every published packet as a standard Base64 line (for `tavkin decode`)");
  pub->add_flag("--mqtt", publish.mqtt,
                "publish over MQTT as devices do: QoS 1 on topic tavkin/packets/<device id>; --brokers are the "
                "brokers' MQTT listeners (not with --batch)");
  pub->add_flag("--quiet", publish.quiet, "no progress bar");
  // Both this flag and --no-template-edits write the same optional. If neither is given, it stays
  // empty and send uses --moving instead.
  pub->add_flag_callback("--template-edits", [] { publish.template_edits = true; },
                         "send a device's new template as an edit of one the receiver holds when that is shorter "
                         "(the default with --moving)");
  pub->add_flag_callback("--no-template-edits", [] { publish.template_edits = false; },
                         "send every new template whole, as published");
  pub->add_flag_callback("--no-state-check", [] { publish.state_check = false; },
                         "send the published bytes: heartbeats and differences without the state check");
  // run_publish loads these keys into the sender context and exits with 1 if they do not load.
  pub->add_option("--keys", publish.keys,
                  "key directory: sign every packet (a device without a key there gets no packet)");
  pub->callback([&status] { status = run_publish(publish); });

  // Static for the same reason as `gateway`: CLI11 keeps references to its fields.
  static CollectOptions collect;
  auto* col = app.add_subcommand("collect", "drain a broker queue into JSON Lines");
  col->add_option("--brokers", collect.brokers, "broker addresses host:port, comma separated")->capture_default_str();
  col->add_option("--queue", collect.queue, "queue to drain")->capture_default_str();
  col->add_option("--out", collect.out, "output file (default standard output)");
  // Unlike most numeric options here, --idle and --max have no range check.
  col->add_option("--idle", collect.idle_seconds, "stop after this many seconds without a message")->capture_default_str();
  col->add_option("--max", collect.max, "stop after this many messages (0: no limit)")->capture_default_str();
  col->add_flag("--base64", collect.base64, "write each body as Base64 (for binary messages such as dead packets)");
  // A plain flag: its presence sets true and nothing sets it back.
  col->add_flag("--depth", collect.depth, "print the number of messages ready in the queue and stop");
  col->callback([&status] { status = run_collect(collect); });
}

}  // namespace tavkin
