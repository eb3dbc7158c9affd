// Parsing and writing one pipe line of about 1 KiB: a hosting snapshot with
// its chat lines, the largest message that travels often.
#include <string>

#include <benchmark/benchmark.h>

#include "json/parse.hpp"
#include "json/write.hpp"

namespace {

// Twelve chat entries: sent alternates false, true; each text has escaped quotes and a non-ASCII
// letter; atMs is the digits followed by i, so entry 3 has 170000000003.
std::string message() {
  std::string chat;
  for (int i = 0; i < 12; ++i) {
    if (i > 0) chat += ',';
    chat += R"({"sent":)" + std::string(i % 2 ? "true" : "false") +
            R"(,"text":"line )" + std::to_string(i) + R"( with \"quotes\" and é","atMs":17000000000)" +
            std::to_string(i) + "}";
  }
  // The chat array sits inside the phase object, which is closed with the four enclosing objects
  // by the five braces at the end.
  return R"({"Reply":{"id":42,"reply":{"Snapshot":{"phase":{"kind":"hosting","peer":"123456789",)"
         R"("words":["apple","river","stone","cloud"],"input":true,"clipboard":true,"audio":false,)"
         R"("files":true,"up":true,"chat":[)" +
         chat + "]}}}}}";
}

// The text is built once outside the loop, so only parsing is timed.
void BM_JsonParse1KiB(benchmark::State& state) {
  const std::string text = message();
  for (auto _ : state) {
    auto v = zelk::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // The message's size, reported beside the rate.
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_JsonParse1KiB);

void BM_JsonWrite1KiB(benchmark::State& state) {
  // Parsed once; the tree is dereferenced without a check, so the message must parse.
  const auto tree = zelk::json::parse(message());
  for (auto _ : state) {
    auto text = zelk::json::to_text(*tree);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_JsonWrite1KiB);

}  // namespace
