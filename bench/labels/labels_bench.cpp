// What one preview and one test print cost: the raster, the job in each
// language and the PNG, for a small and a large label.
#include <benchmark/benchmark.h>

#include "labels/encoders.hpp"
#include "labels/labels.hpp"

namespace zm::labels {
namespace {

// The order matters: range(1) indexes this array, and eachLanguage counts on index 1 being zpl for
// its compressed case.
const char* const languages[] = {"tspl", "zpl", "ezpl"};

// range(0): 0 = 58 × 30 mm at 203 dpi, 1 = 100 × 150 mm at 600 dpi;
// range(1): language index; range(2): 1 = compress large ZPL.
config::Profile benchProfile(const benchmark::State& state) {
  config::Profile p = config::DefaultProfile();
  if (state.range(0) == 1) p.DPI = 600, p.LabelWidthMm = 100, p.LabelHeightMm = 150;
  p.Language = languages[state.range(1)];
  p.CompressLarge = state.range(2) == 1;
  return p.Normalize();
}

// Any language other than zpl and ezpl falls through to TSPL.
std::string encode(const Raster& r, const config::Profile& p) {
  if (p.Language == "zpl") return encodeZPL(r, p, 1);
  if (p.Language == "ezpl") return encodeEZPL(r, p, 1);
  return encodeTSPL(r, p, 1);
}

// Names the run in the output, for example tspl or zpl+compress, since the arguments alone show
// only numbers.
void label(benchmark::State& state, const config::Profile& p) {
  state.SetLabel(p.Language + (p.CompressLarge ? "+compress" : ""));
}

void BM_RasterEncodePNG(benchmark::State& state) {
  const config::Profile p = benchProfile(state);
  for (auto _ : state) {
    // Drawn inside the loop, so each iteration pays for drawing, encoding and PNG together; the
    // benchmarks below time these parts separately.
    const Raster r = TestLabelRaster(p, TestLabelTitle, "NET 192.168.1.50");
    benchmark::DoNotOptimize(encode(r, p));
    benchmark::DoNotOptimize(r.PNG());
  }
  label(state, p);
}

void BM_Raster(benchmark::State& state) {
  const config::Profile p = benchProfile(state);
  for (auto _ : state) benchmark::DoNotOptimize(TestLabelRaster(p, TestLabelTitle, "NET 192.168.1.50"));
}

void BM_Encode(benchmark::State& state) {
  const config::Profile p = benchProfile(state);
  // Drawn once before the loop, so only the encoding is timed.
  const Raster r = TestLabelRaster(p, TestLabelTitle, "NET 192.168.1.50");
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string job = encode(r, p);
    // Every iteration encodes the same raster, so the size kept from the last one stands for them
    // all. It shows how large the job is beside its time.
    bytes = job.size();
    benchmark::DoNotOptimize(job.data());
  }
  label(state, p);
  state.counters["jobBytes"] = static_cast<double>(bytes);
}

void BM_PNG(benchmark::State& state) {
  const config::Profile p = benchProfile(state);
  const Raster r = TestLabelRaster(p, TestLabelTitle, "NET 192.168.1.50");
  size_t bytes = 0;
  for (auto _ : state) {
    auto png = r.PNG();
    // A PNG that failed to encode is reported as 0 bytes; the run goes on.
    bytes = png ? png->size() : 0;
    benchmark::DoNotOptimize(png);
  }
  state.counters["pngBytes"] = static_cast<double>(bytes);
}

void eachLanguage(benchmark::internal::Benchmark* b) {
  // Two sizes by three languages give six uncompressed runs; the line after the loops adds a
  // seventh.
  for (int size : {0, 1})
    for (int lang : {0, 1, 2}) b->Args({size, lang, 0});
  b->Args({1, 1, 1});  // ZPL too large for one job: compressed
  b->Unit(benchmark::kMillisecond);
}

void eachSize(benchmark::internal::Benchmark* b) {
  // Language stays at index 0 and compression off, because these benchmarks encode no job; only
  // the label size changes.
  b->Args({0, 0, 0})->Args({1, 0, 0})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_RasterEncodePNG)->Apply(eachLanguage);
BENCHMARK(BM_Raster)->Apply(eachSize);
BENCHMARK(BM_Encode)->Apply(eachLanguage);
BENCHMARK(BM_PNG)->Apply(eachSize);

}  // namespace
}  // namespace zm::labels

BENCHMARK_MAIN();
