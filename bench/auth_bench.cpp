// What signing costs: the fleet's steady facts sent and received in order by contexts with
// keys, beside the same harness without keys. A context with keys sends and takes each
// device's packets only with newer timestamps, so every round starts from fresh contexts
// brought to the state before the steady facts (untimed), as the in-order receive rows do.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "scenario.h"
#include "velmarinthos_tavkin.h"

namespace bench {
namespace {

constexpr std::uint64_t kKeyedContexts = 5'000'000;

[[noreturn]] void setup_failed(const char* what) {
  std::fprintf(stderr, "benchmark setup failed: %s\n", what);
  std::abort();
}

// A key directory with one master key, removed at exit.
const std::string& key_directory() {
  static const std::string* dir = [] {
    char pattern[] = "/tmp/tavkin_bench_keys_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) setup_failed("mkdtemp");
    auto* path = new std::string(pattern);
    const std::string file = *path + "/master-0.key";
    std::ofstream(file) << std::string(64, '7') << "\n";
    ::chmod(file.c_str(), 0600);
    std::atexit([] { std::filesystem::remove_all(*dir); });
    return path;
  }();
  return *dir;
}

void give_keys(std::uint64_t context) {
  const std::string& dir = key_directory();
  std::uint8_t out[256];
  if (vm_context_keys_v1(context, reinterpret_cast<const std::uint8_t*>(dir.data()), dir.size(), out, sizeof out) !=
      11)
    setup_failed("vm_context_keys_v1");
}

enum class Keys { off, on };

std::uint64_t next_context() {
  static std::uint64_t next = kKeyedContexts;
  return next++;
}

// Run requests of the steady facts in order, each round on a fresh sender.
void send_in_order(benchmark::State& state, Keys keys) {
  const Scenario& s = scenario();
  std::vector<std::string> requests;
  std::size_t i = s.compact.size();
  thread_local std::vector<std::uint8_t> out(1 << 20);
  CaseCounters counters(state);
  for (auto _ : state) {
    if (i == s.compact.size()) {
      state.PauseTiming();
      const std::uint64_t context = next_context();
      if (keys == Keys::on) give_keys(context);
      for (const std::string& c : warmup_compact()) call_run(run_request(context, c, ""));
      requests = s.run_requests(context);
      i = 0;
      state.ResumeTiming();
    }
    const std::string& in = requests[i++];
    benchmark::DoNotOptimize(vm_fusion_run_json_v1(reinterpret_cast<const std::uint8_t*>(in.data()), in.size(),
                                                   out.data(), out.size()));
  }
}

void BM_SendInOrder(benchmark::State& state) { send_in_order(state, Keys::off); }
BENCHMARK(BM_SendInOrder)->Name("run_request/steady_in_order");
void BM_SendInOrderKeyed(benchmark::State& state) { send_in_order(state, Keys::on); }
BENCHMARK(BM_SendInOrderKeyed)->Name("run_request/steady_in_order+keys");

// The packets of a sender with keys (or without), warm-up and steady, in the order sent.
struct Recording {
  std::vector<std::string> warmup, steady;
};

Recording record(Keys keys) {
  Recording r;
  const std::uint64_t context = next_context();
  if (keys == Keys::on) give_keys(context);
  for (const std::string& c : warmup_compact()) r.warmup.push_back(call_run(run_request(context, c, "")));
  for (const std::string& c : scenario().compact) r.steady.push_back(call_run(run_request(context, c, "")));
  return r;
}

void receive_in_order(benchmark::State& state, Keys keys) {
  static const Recording plain = record(Keys::off), keyed = record(Keys::on);
  const Recording& packets = keys == Keys::on ? keyed : plain;
  std::vector<std::string> requests;
  std::size_t i = packets.steady.size();
  thread_local std::vector<std::uint8_t> out(1 << 20);
  CaseCounters counters(state);
  for (auto _ : state) {
    if (i == packets.steady.size()) {
      state.PauseTiming();
      const std::uint64_t context = next_context();
      if (keys == Keys::on) give_keys(context);
      for (const std::string& p : packets.warmup) call_decompress(Scenario::decompress_request(context, p));
      requests.clear();
      for (const std::string& p : packets.steady) requests.push_back(Scenario::decompress_request(context, p));
      i = 0;
      state.ResumeTiming();
    }
    const std::string& in = requests[i++];
    benchmark::DoNotOptimize(vm_fusion_decompress_json_v1(reinterpret_cast<const std::uint8_t*>(in.data()),
                                                          in.size(), out.data(), out.size()));
  }
}

void BM_ReceiveInOrder(benchmark::State& state) { receive_in_order(state, Keys::off); }
BENCHMARK(BM_ReceiveInOrder)->Name("decompress/fleet_in_order_sent_here");
void BM_ReceiveInOrderKeyed(benchmark::State& state) { receive_in_order(state, Keys::on); }
BENCHMARK(BM_ReceiveInOrderKeyed)->Name("decompress/fleet_in_order_sent_here+keys");

}  // namespace
}  // namespace bench
