// Encoding and decoding speed of a record through the JSON helpers.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/lib/json.h"

namespace {

struct Item {
  std::string name;
  std::int64_t size = 0;
  bool hidden = false;
};
// The unnamed pointer is never read; its type alone selects this overload over the one for
// Listing.
constexpr auto jsonFields(const Item*) {
  using vlm::json::field;
  return std::tuple{field("name", &Item::name), field("size", &Item::size),
                    field("hidden", &Item::hidden, vlm::json::omitEmpty)};
}

struct Listing {
  std::string path;
  std::vector<Item> items;
};
constexpr auto jsonFields(const Listing*) {
  using vlm::json::field;
  return std::tuple{field("path", &Listing::path), field("items", &Listing::items)};
}

Listing sample() {
  Listing l{"/Users/someone/Documents", {}};
  // Sizes run from 0 to 999 * 1337 = 1,335,663, so the product fits an int; every seventh item
  // from 0 on is hidden, 143 of the 1,000.
  for (int i = 0; i < 1000; ++i) l.items.push_back({"file number " + std::to_string(i) + ".txt", i * 1337, i % 7 == 0});
  return l;
}

void BM_Encode(benchmark::State& state) {
  Listing l = sample();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The string is new on each pass, so its allocation and release are timed too.
    std::string s = vlm::json::encode(l);
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Encode);

void BM_Decode(benchmark::State& state) {
  std::string text = vlm::json::encode(sample());
  for (auto _ : state) {
    // A fresh Listing keeps items of one pass out of the next; building and destroying it counts
    // in the time.
    Listing l;
    auto err = vlm::json::decode(text, l);
    benchmark::DoNotOptimize(err);
  }
  // Each pass reads the same text, so bytes are its length times the passes.
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_Decode);

}  // namespace
