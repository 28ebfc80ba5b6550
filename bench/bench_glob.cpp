// glob_match on the patterns subscriptions use every day and on crafted ones
// that make a backtracking matcher blow up.
#include <benchmark/benchmark.h>

#include <string>

#include "shared/glob.hpp"

namespace {

void run(benchmark::State& state, const std::string& pattern, const std::string& name) {
  for (auto _ : state) {
    bool r = quarn::glob_match(pattern, name);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(name.size()));
}

void BM_SingleStar(benchmark::State& s) { run(s, "quarn.device.*", "quarn.device.connected"); }
void BM_SingleStarMiss(benchmark::State& s) { run(s, "quarn.device.*", "quarn.window.focused"); }
void BM_DoubleStarSuffix(benchmark::State& s) { run(s, "quarn.**", "quarn.window.focused"); }
void BM_Literal(benchmark::State& s) { run(s, "quarn.window.focused", "quarn.window.focused"); }
void BM_MiddleStar(benchmark::State& s) { run(s, "quarn.*.connected", "quarn.device.connected"); }

// Eight star runs against 64 bytes that almost match: exponential for a
// backtracking matcher.
void BM_StarsAgainstAs(benchmark::State& s) { run(s, "*a*a*a*a*a*a*a*a*b", std::string(64, 'a')); }
void BM_DoubleStarsAgainstAs(benchmark::State& s) {
  run(s, "**a**a**a**a**a**a**a**a**b", std::string(64, 'a'));
}
// Long runs of stars.
void BM_LongStarRun(benchmark::State& s) { run(s, std::string(1000, '*') + "b", std::string(64, 'a')); }
// 10 000-byte patterns.
void BM_LongPatternStars(benchmark::State& s) {
  std::string p;
  while (p.size() < 10000) p += "*a";
  run(s, p + "b", std::string(256, 'a'));
}
void BM_LongPatternLiteral(benchmark::State& s) {
  run(s, std::string(10000, 'x') + "*", std::string(10000, 'x') + "yz");
}

}  // namespace

BENCHMARK(BM_SingleStar);
BENCHMARK(BM_SingleStarMiss);
BENCHMARK(BM_DoubleStarSuffix);
BENCHMARK(BM_Literal);
BENCHMARK(BM_MiddleStar);
BENCHMARK(BM_StarsAgainstAs);
BENCHMARK(BM_DoubleStarsAgainstAs);
BENCHMARK(BM_LongStarRun);
BENCHMARK(BM_LongPatternStars);
BENCHMARK(BM_LongPatternLiteral);

BENCHMARK_MAIN();
