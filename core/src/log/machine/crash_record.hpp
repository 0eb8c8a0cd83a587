#pragma once
// The crash record a failing process leaves in the "crashes" folder of the
// app-data folder: the program, its version and process id, the signal or the
// panic that ended it, the time, and its call stack as offsets into the loaded
// images. Written from a signal handler, so everything it needs is prepared
// beforehand and the writing itself only calls async-signal-safe functions.
//
// A record is one line of JSON (the header), a line feed and one JSON document
// (the body) with "pid", "exception" {"type", "signal"}, "termination"
// {"namespace", "code"}, "threads" [{"triggered", "frames" [{"imageIndex",
// "imageOffset"}]}] and "usedImages" [{"name", "path"}].
#include <filesystem>
#include <string_view>

namespace core::log::machine::crash_record {

// Where records go and what they name; also installs the handlers of the fatal
// signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT), which write a record and
// then end the process by the same signal. Call once, early, on the main thread.
void prepare(const std::filesystem::path& app_data, std::string_view program, std::string_view version);

// The failure is a panic of our own: the record the coming abort writes says so.
void note_panic() noexcept;

// Writes the record of a process ending without a signal (a panic that exits).
void write_panic(int exit_code) noexcept;

// The folder of the records.
std::filesystem::path folder(const std::filesystem::path& app_data);

}  // namespace core::log::machine::crash_record
