/*
 * Times one download per region, all at once, and sorts the regions by bytes per second. probes
 * picks one address per region from the units, measure gives each its own thread, and
 * fastest_first supplies the usual limits. The threads share a deadline and a flag raised by a
 * probe that completes; both reach the fetcher and the read loop through one combined stop test.
 * Each thread writes its own slot of the speeds, which are read after all threads have been
 * joined.
 */
#include "models/measure.hpp"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <system_error>
#include <thread>

namespace core::models::measure {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How fast one probe's region delivered, until it completed or was told to stop.
unsigned __int128 run_probe(const Probe& p, download::Fetcher& fetcher, const download::Stop& stop_test,
                            std::atomic<bool>& won, std::uint64_t read_limit) {
  // The clock starts before the request, so a region that is slow to answer is rated slower.
  const auto began = SteadyClock::now();
  std::uint64_t bytes = 0;
  bool complete = false;
  download::Reply reply = fetcher.get(p.url, stop_test);
  if (auto* body = std::get_if<download::Body>(&reply)) {
    std::vector<std::byte> buf(65'536, std::byte{0});
    for (;;) {
      if (stop_test()) break;
      auto got = body->reader->read(buf);
      if (!got) {
        // An interrupted read is tried again. Another error ends the probe, but the bytes read so
        // far still count towards its speed.
        if (got.error().is(io::Kind::interrupted)) continue;
        break;
      }
      if (*got == 0) {
        // A body shorter than the limit completes at its end; an empty one does not, so it cannot
        // end the race for the others.
        complete = bytes > 0;
        break;
      }
      bytes += *got;
      if (bytes >= read_limit) {
        complete = true;
        break;
      }
    }
  }
  const auto elapsed = SteadyClock::now() - began;
  // The other probes see this at their next stop test and report the speed they had reached.
  if (complete) won.store(true, std::memory_order_seq_cst);
  return speed(bytes, elapsed);
}

}  // namespace

unsigned __int128 speed(std::uint64_t bytes, std::chrono::nanoseconds elapsed) {
  const auto ms = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 1);
  // Widened before the multiplication, which could overflow 64 bits. 2,097,152 bytes in 500 ms
  // give 4,194,304.
  return static_cast<unsigned __int128>(bytes) * 1000u / static_cast<unsigned __int128>(ms);
}

std::vector<Probe> probes(std::span<const download::Unit> units) {
  std::vector<Probe> out;
  for (const auto& unit : units) {
    const std::uint64_t size = unit.pinned_size();
    for (const auto& source : unit.entry->sources) {
      if (source.url.empty()) continue;
      auto it = std::find_if(out.begin(), out.end(), [&](const Probe& p) { return p.region == source.region; });
      if (it == out.end()) {
        out.push_back(Probe{source.region, unit.address(source), size});
      } else if (size > it->size) {
        // The first source of this entry in that region (it may not be this one).
        const auto& sources = unit.entry->sources;
        // The source in hand matches too, so the search always finds one.
        auto first = std::find_if(sources.begin(), sources.end(), [&](const manifest::ModelSource& s) {
          return s.region == source.region && !s.url.empty();
        });
        it->url = unit.address(*first);
        it->size = size;
      }
    }
  }
  return out;
}

std::vector<std::string> measure(std::span<const download::Unit> units, download::Fetcher& fetcher,
                                 const download::Stop& stop, std::chrono::nanoseconds time_limit,
                                 std::uint64_t read_limit) {
  const std::vector<Probe> all = probes(units);
  std::vector<std::string> regions;
  for (const auto& p : all) regions.push_back(p.region);
  if (all.size() < 2) return regions;

  const auto deadline = SteadyClock::now() + time_limit;
  std::atomic<bool> won{false};
  const download::Stop stop_test = [&] {
    return stop() || won.load(std::memory_order_seq_cst) || SteadyClock::now() >= deadline;
  };
  // Sized before the threads start, so no slot moves while one is writing.
  std::vector<unsigned __int128> speeds(all.size(), 0);
  {
    // Leaving this block joins the threads, so the speeds are final before the sort.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < all.size(); ++i) {
      try {
        threads.emplace_back([&, i] {
          // An exception leaving a thread's function would end the program.
          try {
            speeds[i] = run_probe(all[i], fetcher, stop_test, won, read_limit);
          } catch (...) {
            speeds[i] = 0;  // a probe that fails abnormally counts as no speed
          }
        });
      } catch (const std::system_error&) {
        speeds[i] = 0;  // a thread that cannot be started measures nothing
      }
    }
  }
  std::vector<std::size_t> order(all.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Speeds 5, 9, 5 give the order 1, 0, 2.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return speeds[a] > speeds[b]; });
  std::vector<std::string> out;
  for (std::size_t i : order) out.push_back(all[i].region);
  return out;
}

std::vector<std::string> fastest_first(std::span<const download::Unit> units, download::Fetcher& fetcher,
                                       const download::Stop& stop) {
  return measure(units, fetcher, stop, TIME_LIMIT, READ_LIMIT);
}

}  // namespace core::models::measure
