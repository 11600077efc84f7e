// Figures for the Expert Advisor side: the terminal scan, the SHA-256 check,
// the write phase of an installation and a download from a loopback server.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>

#include "core/downloader.hpp"
#include "core/installer.hpp"
#include "core/scan.hpp"
#include "platform/sha256.hpp"
#include "support/https_server.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin;

std::vector<std::uint8_t> filler(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  return v;
}

void BM_ScanThousandTerminals(benchmark::State& state) {
  test::TempDir dir;
  fs::path root = dir / "Roaming" / "MetaQuotes" / "Terminal";
  for (int i = 0; i < 1000; ++i) {
    char name[33];
    std::snprintf(name, sizeof name, "%032X", i * 7919);
    fs::create_directories(root / name / "MQL5");
  }
  for (auto _ : state) {
    auto found = find_terminal_data_dirs_in(dir / "Roaming");
    if (!found || found->size() != 1000) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_ScanThousandTerminals)->Unit(benchmark::kMillisecond);

void BM_VerifySha256_64MiB(benchmark::State& state) {
  auto data = filler(64u << 20);
  std::string expected(64, '0');
  for (auto _ : state) benchmark::DoNotOptimize(verify_sha256(data, expected));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_VerifySha256_64MiB)->Unit(benchmark::kMillisecond);

void BM_WriteTenMiBIntoFiftyTargets(benchmark::State& state) {
  test::TempDir dir;
  auto data = filler(10u << 20);
  std::vector<std::string> targets;
  for (int i = 0; i < 50; ++i) targets.push_back((dir / ("T" + std::to_string(i))).string());
  for (auto _ : state) {
    auto counts = write_ex5_to_targets(targets, data);
    if (counts.success != 50) state.SkipWithError("writes failed");
  }
  state.SetBytesProcessed(state.iterations() * 50 * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_WriteTenMiBIntoFiftyTargets)->Unit(benchmark::kMillisecond)->UseRealTime();

// One loopback server for both download figures.
struct Download {
  std::string body;
  test::HttpsServer server;
  Meta meta;
  Download() {
    auto d = filler(64u << 20);
    body.assign(d.begin(), d.end());
    server.routes().Get("/Tavrin.ex5", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
    server.start();
    meta = {"1.0.0", server.origin() + "/Tavrin.ex5",
            Sha256::to_hex(Sha256::digest(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())))};
  }
};
Download& download() {
  static Download d;
  return d;
}

void BM_Download64MiBFromLoopback(benchmark::State& state) {
  Download& d = download();
  for (auto _ : state) {
    auto file = download_ea(d.meta);
    if (!file) state.SkipWithError(file.error().c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(d.body.size()));
}
BENCHMARK(BM_Download64MiBFromLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// The same download by curl, for comparison.
void BM_Curl64MiBFromLoopback(benchmark::State& state) {
  Download& d = download();
  std::string command = "curl -sS -o /dev/null --cacert " + test::test_ca().ca_file.string() + " " + d.meta.url;
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(d.body.size()));
}
BENCHMARK(BM_Curl64MiBFromLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// sha256sum over the same 64 MiB, for comparison.
void BM_Sha256sum_64MiB(benchmark::State& state) {
  test::TempDir dir;
  auto data = filler(64u << 20);
  fs::path file = dir / "data";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  std::string command = "sha256sum " + file.string() + " >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Sha256sum_64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
