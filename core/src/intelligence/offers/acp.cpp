/*
 * Starts a tool as a child process, exchanges JSON-RPC lines with it and returns the model ids it
 * reports for a new session. A detached thread reads the tool's output into a shared channel,
 * while Exchange writes the requests and takes the matching answers from that channel. The
 * requests run in a fixed order: initialize, authenticate where a login is wanted, then
 * session/new, and a failure at one step ends the attempt. Destroying the Exchange stops the tool
 * and tells the reader to finish.
 */
#include "intelligence/offers/acp.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "intelligence/harness/folder.hpp"
#include "intelligence/process.hpp"
#include "platform/child.hpp"
#include "platform/env.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::intelligence::offers {

namespace {

using Json = json::Json;
using SteadyClock = std::chrono::steady_clock;

// Lines from the tool's standard output, handed from the reader thread to the exchange.
struct Channel {
  // Guards the queue and both flags, which the reader thread and the exchange share.
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> lines;
  bool closed = false;     // the output ended, failed, or sent all it may
  bool abandoned = false;  // the exchange is over: the reader stops at its next read
};

// Runs on its own thread and owns `fd`, which it closes at the end. It shares ownership of the
// channel because the exchange may be gone while a read still blocks. Bytes after the last line
// feed are not delivered when the output ends.
void read_lines(std::shared_ptr<Channel> channel, int fd) {
  std::array<char, 8192> buf{};
  std::string line;
  bool too_long = false;
  std::size_t count = 0;
  // Ends the current line and tells whether to go on reading. A dropped over-long line still
  // counts towards the line limit, so a tool can't keep the reader busy with them.
  auto deliver = [&] {
    std::lock_guard lock(channel->mutex);
    if (!too_long) channel->lines.push_back(std::move(line));
    line.clear();
    too_long = false;
    channel->ready.notify_all();
    return ++count < acp_line_count && !channel->abandoned;
  };
  bool more = true;
  while (more) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && more; ++i) {
      if (buf[static_cast<std::size_t>(i)] == '\n') {
        more = deliver();
      } else if (!too_long) {
        line.push_back(buf[static_cast<std::size_t>(i)]);
        // An over-long message is dropped whole, not cut into a shorter one.
        if (line.size() > acp_line_cap) {
          too_long = true;
          line.clear();
        }
      }
    }
    // `deliver` looks at this flag only at a line feed, so it is checked here too for output that
    // comes without any.
    std::lock_guard lock(channel->mutex);
    if (channel->abandoned) break;
  }
  ::close(fd);
  // Set only after the last line is queued, so whoever sees `closed` with an empty queue knows
  // that nothing more will come.
  std::lock_guard lock(channel->mutex);
  channel->closed = true;
  channel->ready.notify_all();
}

// Owns the running tool, our end of its standard input and its scratch folder. It can't be copied,
// since a second destructor would stop the same process and close the same descriptor again. The
// destructor's body runs before the members are destroyed, so the tool is stopped before its
// folder is released.
class Exchange {
 public:
  Exchange(harness::Scratch scratch, pid_t pid, int input, std::shared_ptr<Channel> channel,
           SteadyClock::time_point deadline, std::function<bool()> stop)
      : scratch_(std::move(scratch)), pid_(pid), input_(input), channel_(std::move(channel)), deadline_(deadline),
        stop_(std::move(stop)) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    process::stop_child(pid_);
    ::close(input_);
    std::lock_guard lock(channel_->mutex);
    channel_->abandoned = true;
  }

  const std::filesystem::path& folder() const { return scratch_.path(); }

  // Sends one request and waits for the answer with the same id. Lines that are not JSON objects
  // or carry another id, such as notifications, are skipped. Nothing comes back on a failed send,
  // the deadline, a stop, the end of the output, or an answer without a result, which is how
  // JSON-RPC reports an error.
  std::optional<Json> request(int id, std::string_view method, Json params) {
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["method"] = method;
    message["params"] = std::move(params);
    // The compact form escapes line feeds inside strings, so a message stays on one line as the
    // protocol needs. Without the replacing handler, `dump` would throw on text that is not UTF-8.
    const std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    if (!send_all(line)) return std::nullopt;
    for (;;) {
      if (SteadyClock::now() >= deadline_ || (stop_ && stop_())) return std::nullopt;
      std::string got;
      {
        std::unique_lock lock(channel_->mutex);
        // The wait is cut into slices of at most 100 ms so that `stop_` is asked regularly even
        // while the tool is silent. With 30 ms left to the deadline it waits only 30 ms.
        const auto wait = std::min<SteadyClock::duration>(std::chrono::milliseconds(100), deadline_ - SteadyClock::now());
        channel_->ready.wait_for(lock, wait, [&] { return !channel_->lines.empty() || channel_->closed; });
        // The queue is looked at before `closed`, so an answer sent just before the tool exited is
        // still read.
        if (channel_->lines.empty()) {
          if (channel_->closed) return std::nullopt;
          continue;
        }
        got = std::move(channel_->lines.front());
        channel_->lines.pop_front();
      }
      const Json answer = Json::parse(text::trim_white_space(got), nullptr, false);
      if (answer.is_discarded() || !answer.is_object()) continue;
      const auto at = answer.find("id");
      // Compared as a number, so 1 and 1.0 both answer request 1, while the string "1" does not.
      if (at == answer.end() || !at->is_number() || at->get<double>() != id) continue;
      const auto result = answer.find("result");
      if (result == answer.end() || result->is_null()) return std::nullopt;
      return *result;
    }
  }

 private:
  // What the tool leaves behind outside its group is adopted, to be ended with it.
  process::Adopting adopting_;
  // A send may take only part of the bytes, so the loop goes on with the rest until all are out or
  // an error ends it.
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(input_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  harness::Scratch scratch_;
  pid_t pid_;
  int input_;
  std::shared_ptr<Channel> channel_;
  SteadyClock::time_point deadline_;
  std::function<bool()> stop_;
};

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto at = object.find(key);
  if (at == object.end() || !at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

// The first key that holds an array wins, even when that array is empty. The pointer leads into
// `object`, which must outlive it.
const Json* array_member(const Json& object, std::string_view first, std::string_view second) {
  if (!object.is_object()) return nullptr;
  for (std::string_view key : {first, second}) {
    const auto at = object.find(key);
    if (at != object.end() && at->is_array()) return &*at;
  }
  return nullptr;
}

// Only the value is trimmed and lower-cased, so `word` must be given in lower case: " Model "
// matches "model".
bool is_word(const std::optional<std::string>& value, std::string_view word) {
  if (!value) return false;
  const std::string_view t = text::trim_white_space(*value);
  return t.size() == word.size() && std::equal(t.begin(), t.end(), word.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

void add_id(std::vector<std::string>& ids, const std::optional<std::string>& value) {
  if (!value) return;
  std::string id(text::trim_white_space(*value));
  if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
}

}  // namespace

// A key in the environment goes before a cached token, but either counts only if the tool offers
// that method. Nothing is returned when neither fits, and the caller then gives up.
std::optional<std::string> login_method(const Json& initialized, bool key_present) {
  std::vector<std::string> ids;
  if (const Json* methods = array_member(initialized, "authMethods", "authMethods"))
    for (const Json& m : *methods)
      if (auto id = text_member(m, "id")) ids.push_back(std::move(*id));
  auto offered = [&](std::string_view id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
  if (key_present && offered("xai.api_key")) return "xai.api_key";
  if (offered("cached_token")) return "cached_token";
  return std::nullopt;
}

// The session's own model list goes first; the configuration options are a fallback for when it
// gives no id. Among them, an option whose id or category is "model" is read, and the search stops
// at the first one that yields ids.
std::vector<std::string> acp_session_models(const Json& session) {
  std::vector<std::string> ids;
  if (session.is_object() && session.contains("models"))
    if (const Json* available = array_member(session["models"], "availableModels", "available_models"))
      for (const Json& m : *available) {
        auto id = text_member(m, "modelId");
        add_id(ids, id ? id : text_member(m, "model_id"));
      }
  if (!ids.empty()) return ids;
  if (const Json* options = array_member(session, "configOptions", "config_options"))
    for (const Json& option : *options) {
      if (!is_word(text_member(option, "id"), "model") && !is_word(text_member(option, "category"), "model"))
        continue;
      if (option.contains("options") && option["options"].is_array())
        for (const Json& choice : option["options"]) add_id(ids, text_member(choice, "value"));
      if (!ids.empty()) break;
    }
  return ids;
}

std::optional<std::vector<std::string>> acp_models(const std::filesystem::path& tool,
                                                   const std::vector<std::string>& args, bool login,
                                                   const OfferLimits& limits) {
  // Taken before the folder is made and the tool started, so that their time counts against the
  // limit too.
  const auto deadline = SteadyClock::now() + limits.limit;
  auto scratch = harness::Scratch::make("models");
  if (!scratch) return std::nullopt;
  const std::string cwd = scratch->path().string();

  // Index 0 of each pair stays with this process and index 1 goes to the tool.
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  // Standard input is a socket, so that writing to a tool that has gone fails instead of raising SIGPIPE.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return std::nullopt;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::nullopt;
  }
  process::Command command = process::agent_command(tool);
  command.args = args;
  // Our copies of the tool's ends are closed right after the start, whether it worked or not. If
  // this process kept out[1] open, the reader would never see the end of the output.
  const auto started = platform::child::start({.program = command.program,
                                               .args = command.args,
                                               .in = platform::child::Fd{in[1]},
                                               .out = platform::child::Fd{out[1]},
                                               .err = platform::child::DevNull{},
                                               .group = platform::child::Group::own,
                                               .env = command.environment(),
                                               .dir = scratch->path(),
                                               .attributes = {},
                                               .die_with_parent = true});
  ::close(in[1]);
  ::close(out[1]);
  if (!started) {
    ::close(in[0]);
    ::close(out[0]);
    return std::nullopt;
  }
  process::track(*started);
  auto channel = std::make_shared<Channel>();
  // The reader now owns out[0] and the exchange below owns in[0], so neither is closed here any
  // more.
  std::thread(read_lines, channel, out[0]).detach();
  Exchange exchange(std::move(*scratch), *started, in[0], channel, deadline, limits.stop);
  // The path goes into a JSON message, where other bytes would be replaced and name a different
  // folder. Returning here already ends the tool through the exchange's destructor.
  if (!text::utf8::valid(cwd)) return std::nullopt;

  Json client = Json::object();
  client["name"] = "quorvel";
  client["version"] = "1.0.0";
  Json init = Json::object();
  init["protocolVersion"] = 1;
  init["clientInfo"] = std::move(client);
  init["clientCapabilities"] = Json::object();
  const auto initialized = exchange.request(1, "initialize", std::move(init));
  if (!initialized) return std::nullopt;

  if (login) {
    const auto method = login_method(*initialized, platform::env_text("XAI_API_KEY").has_value());
    if (!method) return std::nullopt;
    Json meta = Json::object();
    meta["headless"] = true;
    Json auth = Json::object();
    auth["methodId"] = *method;
    auth["_meta"] = std::move(meta);
    if (!exchange.request(2, "authenticate", std::move(auth))) return std::nullopt;
  }

  Json session = Json::object();
  session["cwd"] = cwd;
  session["mcpServers"] = Json::array();
  const auto opened = exchange.request(3, "session/new", std::move(session));
  if (!opened) return std::nullopt;
  auto ids = acp_session_models(*opened);
  if (ids.empty()) return std::nullopt;
  return ids;
}

}  // namespace core::intelligence::offers
