// RFC 3339 reading and canonical writing: every stored time goes through
// these, so a row read or written costs at least one of each.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "util/time.hpp"

namespace {

using belmo::util::Instant;

const std::vector<std::string>& texts() {
  // Built on the first call and shared afterwards; the caller takes the reference before its timed
  // loop, so building the strings is not measured.
  static const std::vector<std::string> t = {
      "2025-01-01T08:00:00+00:00",      "2025-01-01T08:00:00.120+00:00",
      "2025-01-01T08:00:00.000001+00:00", "2026-12-13T22:48:19.123Z",
      "2026-12-14T03:30:05.123456Z",    "2024-05-01T03:00:00-05:00",
      "2025-01-01T08:00:00.123456789Z", "2025-02-30T00:00:00Z",  // refused
  };
  return t;
}

void BM_ParseRfc3339(benchmark::State& state) {
  const auto& t = texts();
  std::size_t i = 0;
  for (auto _ : state) {
    // Goes round the eight texts, one per iteration, so the time is an average over their shapes;
    // one parse in eight is the refusal of 30 February.
    auto r = belmo::util::parse_rfc3339(t[i++ % t.size()]);
    // Without this the compiler could drop a parse whose result nobody reads.
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseRfc3339);

void BM_FormatCanonical(benchmark::State& state) {
  // Instants with 0, 3, 6 and 9 fraction digits.
  const std::vector<Instant> instants = {
      belmo::util::from_unix_seconds(1'735'718'400),
      belmo::util::from_unix_millis(1'735'718'400'120),
      Instant{std::chrono::nanoseconds{1'735'718'400'000'001'000}},
      Instant{std::chrono::nanoseconds{1'735'718'400'123'456'789}},
  };
  std::size_t i = 0;
  for (auto _ : state) {
    // The four fraction widths take turns: iteration 5 has i = 4, and 4 % 4 is the whole second
    // again. Creating and destroying the string counts in the time.
    std::string s = belmo::util::to_rfc3339(instants[i++ % instants.size()]);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatCanonical);

void BM_FormatMillisZ(benchmark::State& state) {
  const Instant t = belmo::util::from_unix_millis(1'735'718'400'120);
  for (auto _ : state) {
    std::string s = belmo::util::to_rfc3339_millis_z(t);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FormatMillisZ);

void BM_ParseHttpDate(benchmark::State& state) {
  const std::string text = "Tue, 15 Dec 2026 03:26:14 GMT";
  for (auto _ : state) {
    // An HTTP date has the RFC 2822 shape with GMT as its zone, hence this parser.
    auto r = belmo::util::parse_rfc2822(text);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseHttpDate);

}  // namespace
