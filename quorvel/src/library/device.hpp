#pragma once
// This computer as meetings know it: its display name, the host names it also
// goes by, and this installation's device id. Computed once per process.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>
#include <thread>

#include "platform.hpp"
#include "strings/lang.hpp"

namespace quorvel::cli {

// Where the identity is read from; the defaults read the machine.
struct DeviceSources {
  strings::Lookup env;                                      // environment variables
  std::function<std::optional<std::string>()> service;     // the computer name the system reports
  std::function<std::optional<std::string>()> host_name;   // the raw system host name
  std::function<std::optional<std::string>()> device_id;   // this installation's id
  std::chrono::milliseconds service_limit{1000};

  static DeviceSources of_this_machine();
};

// Computes the identity: QUORVEL_DEVICE_NAME, then the computer name, then the
// first host name, then "this machine".
core::platform::ThisDevice device_name();
core::platform::ThisDevice device_name_with(const DeviceSources& sources);

// The identity computed on first use, shared by every thread afterwards.
core::platform::ThisDevice this_device();
std::string this_device_name();

// The computer's display name: the pretty host name of /etc/machine-info.
std::optional<std::string> computer_name_from_the_service();
// PRETTY_HOSTNAME of a machine-info text (shell-style assignments), trimmed.
std::optional<std::string> pretty_host_name_in(std::string_view machine_info);

// The answer of `question` computed on a thread of its own named `thread_name`,
// or nothing when it did not come within `limit`. A late thread runs on
// alone and its answer is dropped.
template <class T>
std::optional<T> answered_within(std::function<std::optional<T>()> question, std::chrono::milliseconds limit,
                                 std::string_view thread_name) {
  auto promise = std::make_shared<std::promise<std::optional<T>>>();
  auto answer = promise->get_future();
  try {
    std::thread([promise, question = std::move(question), name = std::string(thread_name.substr(0, 15))] {
      ::pthread_setname_np(::pthread_self(), name.c_str());
      std::optional<T> got;
      try {
        got = question();
      } catch (...) {
      }
      promise->set_value(std::move(got));
    }).detach();
  } catch (...) {
    return std::nullopt;  // no thread: no answer
  }
  if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

}  // namespace quorvel::cli
