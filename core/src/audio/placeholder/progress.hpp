#pragma once
// The file-progress subscription, kept in process: a publisher posts a download
// progress for a path, and every subscriber of that path hears of it. Nothing
// publishes on Linux (there is no cloud-drive provider), but the waiting logic
// listens all the same, so a provider or a test can feed it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace core::audio::placeholder::progress {

// The kind of file operation a progress may name.
inline constexpr std::string_view downloading = "downloading";

// One published progress; the publisher updates it while subscribers read it.
struct Progress {
  std::optional<std::string> kind;  // the file operation kind, when given
  std::atomic<bool> cancelled{false};
  std::atomic<std::int64_t> completed{0};
  std::atomic<std::int64_t> total{0};
};

// Called when the progress a handler took goes away. Empty: the handler did not take it.
using Unpublish = std::function<void()>;
// Called with each progress published for the subscribed file.
using Handler = std::function<Unpublish(const std::shared_ptr<Progress>&)>;
using Token = std::uint64_t;

// Registers the handler for the file; it also hears of the progresses already published.
Token subscribe(const std::filesystem::path& file, Handler handler);
void unsubscribe(Token token);

// A progress held published until this ends.
class Publication {
 public:
  Publication() = default;
  explicit Publication(std::uint64_t id) : id_(id) {}
  Publication(Publication&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  Publication& operator=(Publication&& other) noexcept;
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;
  ~Publication() { end(); }
  void end();

 private:
  std::uint64_t id_ = 0;
};

Publication publish(const std::filesystem::path& file, std::shared_ptr<Progress> progress);

// Whether the caller runs on the process's main thread.
bool is_main_thread();
// Runs the calling thread's event loop for up to `d`, handing it to the
// subscription; gives the time it used. Handlers are called by the publisher
// here, so there is nothing to run and no time is used.
std::chrono::nanoseconds run_for(std::chrono::nanoseconds d);

}  // namespace core::audio::placeholder::progress
