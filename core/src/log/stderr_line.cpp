// Event lines on standard error.
#include <unistd.h>

#include "io/file.hpp"
#include "log/value.hpp"

namespace core::log {

void to_stderr(const clock::Clock& clock, std::string_view event, const Fields& fields) {
  const std::string line = event_line(clock, event, fields);
  // A standard error that cannot be written loses the line.
  (void)io::write_all(STDERR_FILENO, line);
}

}  // namespace core::log
