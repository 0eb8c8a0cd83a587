#pragma once
// A record stream of the sound server feeding a Delivered buffer: float32 mono
// at the device's rate in 20 ms fragments. Its callbacks only copy into the
// buffer and flag what happened (the device went away, the stream was moved
// onto a monitor); `poll` reads both under the buffer's mutex.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "capture/delivered.hpp"
#include "capture/error.hpp"
#include "capture/pulse/server.hpp"

namespace core::capture::pulse {

struct StreamSpec {
  std::string device;  // a source's name
  std::uint32_t rate = 0;
  const char* name = "";     // the stream's name as the server shows it
  bool dont_move = false;     // end the stream when its device goes, instead of moving it
  bool flag_monitor = false;  // mark the buffer strayed when the server moves the stream onto a monitor
  std::string_view step;      // the step of an error while starting
};

class RecordStream {
 public:
  [[nodiscard]]
  static std::expected<RecordStream, CaptureError> open(std::shared_ptr<Server> server, const StreamSpec& spec,
                                                        SharedDelivered delivered, Instant deadline);
  RecordStream(RecordStream&&) noexcept;
  RecordStream& operator=(RecordStream&&) noexcept;
  ~RecordStream();

  std::uint32_t rate() const;
  // Stops the callbacks and disconnects; a stream closed twice stays closed.
  void close();

  struct Live;

 private:
  explicit RecordStream(std::unique_ptr<Live> live);
  std::unique_ptr<Live> live_;
};

}  // namespace core::capture::pulse
