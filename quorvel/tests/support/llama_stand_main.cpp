// A stand-in for the local inference server: started with the real server's
// argument list, it answers /health (loading, then ready), /v1/chat/completions
// and /tokenize on 127.0.0.1 from a script of replies, the file its "-m"
// names. The script can make it slow to load, die while loading, never get
// ready, ignore SIGTERM, answer garbage, hang or die in the middle of a
// request. Chat replies are taken in order from "replies", or, for a request
// whose answer schema is named in "by_name", from that name's own list.
// Requests are asked for the key of "--api-key-file"; each one is noted in
// "<script>.requests", one JSON line each.
#include <httplib.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string script_path, key_file;
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-m") script_path = argv[++i];
    else if (a == "--port") port = std::atoi(argv[++i]);
    else if (a == "--api-key-file") key_file = argv[++i];
  }
  Json script = Json::parse(read_file(script_path), nullptr, false);
  if (!script.is_object()) script = Json::object();
  // The arguments as given, for the tests of the fixed list.
  {
    Json args = Json::array();
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    std::ofstream(script_path + ".args") << args.dump() << "\n";
  }
  const std::string key = key_file.empty() ? std::string() : trimmed(read_file(key_file));
  for (const auto& line : script.value("log", Json::array())) std::cout << line.get<std::string>() << "\n";
  std::cout.flush();
  // SIGTERM noted in the log and otherwise ignored.
  if (script.value("ignore_term", false)) ::signal(SIGTERM, [](int) { (void)!::write(1, "term ignored\n", 13); });
  if (script.contains("exit_during_load")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(script.value("load_ms", 0)));
    return script["exit_during_load"].get<int>();
  }
  const auto ready_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(script.value("load_ms", 0));
  const bool never_ready = script.value("hang", false);
  const Json replies = script.value("replies", Json::array());
  const Json by_name = script.value("by_name", Json::object());
  std::atomic<std::size_t> next{0};
  std::map<std::string, std::size_t> next_of;
  std::mutex noting;

  httplib::Server s;
  auto note = [&](const httplib::Request& req) {
    std::lock_guard lock(noting);
    Json j = Json::object();
    j["path"] = req.path;
    j["auth"] = req.get_header_value("Authorization");
    j["type"] = req.get_header_value("Content-Type");
    j["body"] = req.body;
    std::ofstream(script_path + ".requests", std::ios::app) << j.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
  };
  auto authorised = [&](const httplib::Request& req, httplib::Response& res) {
    if (key.empty() || req.get_header_value("Authorization") == "Bearer " + key) return true;
    res.status = 401;
    res.set_content(R"({"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}})", "application/json");
    return false;
  };
  s.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    if (never_ready || std::chrono::steady_clock::now() < ready_at) {
      res.status = 503;
      res.set_content(R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})", "application/json");
      return;
    }
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  s.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    note(req);
    if (!authorised(req, res)) return;
    const Json request = Json::parse(req.body, nullptr, false);
    std::string name;
    if (request.is_object() && request.contains("response_format") && request["response_format"].is_object())
      name = request["response_format"].value("json_schema", Json::object()).value("name", "");
    const bool named = by_name.contains(name);
    const Json& list = named ? by_name[name] : replies;
    std::size_t i = 0;
    {
      std::lock_guard lock(noting);
      i = named ? next_of[name]++ : next++;
    }
    if (i >= list.size()) {
      res.status = 500;
      res.set_content("no more replies in the script", "text/plain");
      return;
    }
    const Json& r = list[i];
    if (r.contains("delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(r["delay_ms"].get<int>()));
    if (r.contains("exit")) ::_exit(r["exit"].get<int>());
    res.status = r.value("status", 200);
    if (r.contains("body")) {
      res.set_content(r["body"].get<std::string>(), "application/json");
      return;
    }
    Json choice = Json::object();
    choice["index"] = 0;
    choice["message"] = Json{{"role", "assistant"}, {"content", r.value("content", "")}};
    if (!r.contains("finish")) choice["finish_reason"] = "stop";
    else if (!r["finish"].is_null()) choice["finish_reason"] = r["finish"];
    Json body = Json::object();
    body["choices"] = Json::array({choice});
    if (r.contains("usage")) body["usage"] = r["usage"];
    res.set_content(body.dump(), "application/json");
  });
  s.Post("/tokenize", [&](const httplib::Request& req, httplib::Response& res) {
    note(req);
    if (!authorised(req, res)) return;
    if (script.contains("tokenize_body")) {
      res.set_content(script["tokenize_body"].get<std::string>(), "application/json");
      return;
    }
    Json in = Json::parse(req.body, nullptr, false);
    std::istringstream words(in.is_object() ? in.value("content", "") : "");
    Json tokens = Json::array();
    std::string w;
    for (int n = 0; words >> w; ++n) tokens.push_back(n);
    res.set_content(Json{{"tokens", tokens}}.dump(), "application/json");
  });
  if (!s.bind_to_port("127.0.0.1", port)) {
    std::cerr << "couldn't bind HTTP server socket, hostname: 127.0.0.1, port: " << port << "\n";
    return 1;
  }
  s.listen_after_bind();
  return 0;
}
