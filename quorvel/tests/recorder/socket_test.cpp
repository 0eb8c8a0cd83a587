/*
 * Checks the recorder's control socket from the text of a request up to a live connection. The
 * protocol tests work on strings and paths alone: lines are parsed into a request or a ready-made
 * refusal, and socket paths are kept within a byte limit. The listener tests open real sockets in
 * scratch folders and let a small threaded server give a fixed answer, so that the client side can
 * be seen to tell replies, bad replies, closed connections and silence apart. A server releases
 * its socket when its scope ends, and later blocks reuse the same path, so those scopes matter.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "../support/program.hpp"
#include "socket/protocol.hpp"
#include "socket/unix.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel::socket;
using K = Request::Kind;

// A case without a request expects a refusal. Unknown keys, key order and blanks around the object
// do not matter, and `on` is ignored where the request has no use for it. A repeated `do` or `on`
// is refused rather than settled by first or last, yet a repeat inside an unknown value passes.
TEST(Protocol, ParsesRequestsAndRefusesEverythingElse) {
  struct Case {
    std::string_view line;
    std::optional<Request> request;
  } cases[] = {
      {"  {\"on\":false,\"do\":\"mic\",\"extra\":[1,2]}\n", Request::mic(false)},
      {"{\"do\":\"stop\",\"on\":true}", Request::stop()},
      {"{\"do\":\"pause\",\"on\":true}", Request::pause(true)},
      {"{\"do\":\"preview\",\"x\":{\"a\":1,\"a\":2}}", Request::preview()},
      {"{\"do\":\"mic\"}", std::nullopt},
      {"{\"do\":\"mic\",\"on\":\"yes\"}", std::nullopt},
      {"{\"do\":\"mic\",\"on\":true,\"on\":false}", std::nullopt},
      {"{\"do\":\"stop\",\"do\":\"ping\"}", std::nullopt},
      {"{\"do\":\"Stop\"}", std::nullopt},
      {"[\"stop\"]", std::nullopt},
      {"{\"do\":\"stop\"} x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse(c.line);
    if (c.request) {
      ASSERT_TRUE(std::holds_alternative<Request>(got)) << c.line;
      EXPECT_EQ(std::get<Request>(got), *c.request) << c.line;
    } else {
      ASSERT_TRUE(std::holds_alternative<Reply>(got)) << c.line;
      EXPECT_EQ(std::get<Reply>(got).line(), "{\"ok\":false,\"error\":\"unreadable_request\"}\n") << c.line;
    }
  }
  EXPECT_EQ(encode(Request::mic(true)), "{\"do\":\"mic\",\"on\":true}\n");
  EXPECT_EQ(Reply::done().line(), "{\"ok\":true}\n");
  EXPECT_EQ(Reply::capture_failed(core::capture::Which::system).line(),
            "{\"ok\":false,\"error\":\"capture_failed\",\"track\":\"system\"}\n");
}

TEST(Protocol, ReadsReplies) {
  EXPECT_EQ(parse_reply("{\"ok\":true,\"later\":1}  "), Reply::done());
  EXPECT_EQ(parse_reply("{\"error\":\"x\"}"), std::nullopt);
  // A reply may also come as an array of outcome, error word and track; this one reads the same as
  // the object form of a missing permission.
  EXPECT_EQ(parse_reply("[false,\"permission\",\"mic\"]"), Reply::not_permitted("mic"));
  EXPECT_EQ(parse_reply("{\"ok\":true,\"ok\":false}"), std::nullopt);
}

TEST(Protocol, SocketPathKeeps103BytesAndHashesLonger) {
  const fs::path app = "/a";
  // "/a/run/" is 7 bytes and ".sock" 5: an id of 91 bytes makes exactly 103.
  const std::string id91(91, 'x');
  EXPECT_EQ(path_in(app, id91), fs::path("/a/run") / (id91 + ".sock"));
  const std::string id92(92, 'x');
  // One byte more would make 104, so the id gives way to its 16-character hash: 7 + 16 + 5 = 28
  // bytes, whatever the length of the id.
  EXPECT_EQ(path_in(app, id92), fs::path("/a/run") / (hashed_name(id92) + ".sock"));
  EXPECT_EQ(hashed_name(id92).size(), 16u);
}

TEST(Protocol, TooLongEverywhereNeverFallsBackToASharedName) {
  // This folder alone takes 121 bytes, so even a hashed name cannot bring the path down to 103.
  // With the runtime folder unset as well, the answer is no path at all.
  const fs::path app = "/" + std::string(120, 'a');
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(path_in(app, "m"), std::nullopt);
}

// A listener that answers each connection with `answer` from a thread.
struct Server {
  // Declared before the thread so that it is destroyed after it: the jthread asks its loop to stop
  // and joins before the listener goes away. The loop also holds `this`, so a Server has to stay
  // where it was built.
  unix::Listener listener;
  std::jthread thread;
  Server(unix::Listener l, std::string answer) : listener(std::move(l)) {
    thread = std::jthread([this, answer](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (auto fd = listener.accept()) {
          unix::set_limits(*fd, std::chrono::milliseconds(200), std::nullopt);
          unix::read_line(*fd);
          // The word "hang" is never sent; it keeps the connection open without a reply. An empty
          // answer writes nothing and goes straight on to the close.
          if (answer != "hang") unix::write_all(*fd, answer);
          // Hangs for ten seconds, or until the server is done with.
          for (int i = 0; answer == "hang" && i < 1000 && !stop.stop_requested(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          ::close(*fd);
        }
        // Between looks for a connection the loop rests briefly, which also bounds how soon it
        // notices a stop request.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
};

TEST(Listener, IsPrivateAndAnswersOneRequestPerConnection) {
  program_test::Scratch dir;
  const fs::path path = dir.app() / "run" / "m.sock";
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "left by a crash";
  // A plain file already sits at the path, as after a crash; opening has to replace it with a
  // socket instead of failing on the taken name.
  auto l = unix::Listener::open_at(path);
  ASSERT_TRUE(l) << l.error().message();
  struct stat st{};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Looks at the entry itself and would not follow a symbolic link, so the type and mode checked
  // here belong to the socket.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    Server s(std::move(*l), "{\"ok\":true}   \n");
    auto r = unix::send_to(path, Request::ping(), std::chrono::seconds(1));
    ASSERT_TRUE(std::holds_alternative<Reply>(r));
    EXPECT_EQ(std::get<Reply>(r), Reply::done());
  }
  // Released: the socket file is gone and nothing answers.
  EXPECT_FALSE(fs::exists(path));
  auto gone = unix::send_to(path, Request::ping(), std::chrono::seconds(1));
  ASSERT_TRUE(std::holds_alternative<core::log::Cause>(gone));
  EXPECT_TRUE(std::get<core::log::Cause>(gone).chain().starts_with("socket.connect"));
}

TEST(Listener, ClientsTellSilenceGarbageAndClosedConnections) {
  program_test::Scratch dir;
  const fs::path path = dir.app() / "run" / "m.sock";
  {
    Server s(*unix::Listener::open_at(path), "not json\n");
    // A line that is no reply still comes back as a Reply, a refusal, and not as a Cause; causes
    // are for connections that fail.
    auto r = unix::send_to(path, Request::stop(), std::chrono::seconds(1));
    EXPECT_EQ(std::get<Reply>(r), Reply::refused("unreadable_request"));
  }
  {
    Server s(*unix::Listener::open_at(path), "");
    auto r = unix::send_to(path, Request::stop(), std::chrono::seconds(1));
    EXPECT_EQ(std::get<core::log::Cause>(r).chain(), "socket.read.closed");
  }
  {
    Server s(*unix::Listener::open_at(path), "hang");
    const auto start = std::chrono::steady_clock::now();
    auto r = unix::send_to(path, Request::stop(), std::chrono::milliseconds(100));
    EXPECT_TRUE(std::get<core::log::Cause>(r).chain().starts_with("socket.read"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // of the hang's 10
  }
  {
    Server s(*unix::Listener::open_at(path), "{\"ok\":false,\"error\":\"no_preview\"}\n");
    // A refusal in the first line means nobody is listening in on the preview, which is told apart
    // from a preview that runs but hears nothing.
    EXPECT_EQ(unix::hearing_at(path, std::chrono::milliseconds(300)), unix::Hearing::NoAnswer);
  }
  {
    // The first text is a single blank and does not count as words; the second one decides the
    // result.
    Server s(*unix::Listener::open_at(path), "{\"ok\":true}\n{\"track\":\"mic\",\"text\":\" \",\"t0\":1}\n{\"track\":\"mic\",\"text\":\"hello\",\"t0\":1}\n");
    EXPECT_EQ(unix::hearing_at(path, std::chrono::milliseconds(300)), unix::Hearing::Words);
  }
  {
    Server s(*unix::Listener::open_at(path), "{\"ok\":true}\n{\"track\":\"mic\",\"text\":\"  \",\"t0\":1}\n");
    EXPECT_EQ(unix::hearing_at(path, std::chrono::milliseconds(300)), unix::Hearing::Silent);
  }
}

TEST(Listener, PrivateFallbackFolderIsMadeWithMkdtemp) {
  fs::path folder;
  {
    auto l = unix::Listener::open_private("some-meeting");
    ASSERT_TRUE(l) << l.error().message();
    folder = l->path().parent_path();
    EXPECT_TRUE(private_folder(folder));
    EXPECT_EQ(l->path().filename(), "quorvel-" + hashed_name("some-meeting") + ".sock");
    auto r = unix::send_to(l->path(), Request::ping(), std::chrono::milliseconds(100));
    EXPECT_TRUE(std::get<core::log::Cause>(r).chain().starts_with("socket.read"));  // listening, nobody serving
  }
  // The listener made this folder for itself, so its end removes the folder and not just the
  // socket inside.
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
