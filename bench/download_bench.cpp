// Model downloads end to end: the download engine and the HTTP fetcher
// fetching from a server on 127.0.0.1, with the digest check at the end.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "models/download.hpp"
#include "setup/fetcher.hpp"

namespace {

namespace dl = core::models::download;
namespace fs = std::filesystem;

void BM_DownloadFromLocalServer(benchmark::State& state) {
  ::setenv("no_proxy", "127.0.0.1", 1);
  // The argument is in MiB: 64 becomes 67,108,864 bytes.
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  const std::string body(size, 'm');
  httplib::Server server;
  server.Get("/m/model.bin", [&](const httplib::Request&, httplib::Response& res) {
    // The provider is called again with a new offset until the whole size is sent, at most 1 MiB a
    // time. It reads `body` by reference, so `body` has to outlive the listener thread.
    res.set_content_provider(body.size(), "application/octet-stream",
                             [&](std::size_t off, std::size_t len, httplib::DataSink& sink) {
                               return sink.write(body.data() + off, std::min<std::size_t>(len, 1 << 20));
                             });
  });
  // Binding before the thread starts makes the port known in time for the source address below.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });

  const fs::path models = fs::temp_directory_path() / fmt::format("quorvel-download-bench-{}", ::getpid());
  core::models::manifest::ModelEntry entry;
  entry.name = "bench";
  entry.version = "1";
  entry.files.push_back({"model.bin", "TODO", size, false, {}});
  entry.sources.push_back({"global", fmt::format("http://127.0.0.1:{}/m", port)});
  quorvel::setup::fetcher::HttpFetcher fetcher;
  for (auto _ : state) {
    auto r = dl::download_file_watched(
        entry, entry.files[0], models, {}, fetcher, [](bool, std::uint64_t) {}, [] { return false; });
    if (!r) state.SkipWithError(r.error().message().c_str());
    // The downloaded file is removed off the clock, so every iteration fetches it from nothing.
    state.PauseTiming();
    fs::remove_all(models);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  // The listener returns only once the server is stopped, so joining first would wait for ever.
  server.stop();
  listener.join();
  fs::remove_all(models);
}
// Wall time, because the serving thread and the waiting on the socket do not show in this thread's
// CPU time.
BENCHMARK(BM_DownloadFromLocalServer)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
