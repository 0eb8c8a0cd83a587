// Every machine code the sources build is one the trail logs by name: the
// sources are read as they stand and each way a code is built is looked for.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "trail/trail.hpp"

namespace trail_codes_test {

namespace fs = std::filesystem;
namespace trail = quorvel::trail;

// The text with its comments blanked, string literals kept as they are.
std::string without_comments(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    if (in[i] == '"' || in[i] == '\'') {
      const char q = in[i];
      std::size_t j = i + 1;
      while (j < in.size() && in[j] != q && in[j] != '\n') j += in[j] == '\\' ? 2 : 1;
      out.append(in, i, j + 1 - i);
      i = j + 1;
    } else if (in.compare(i, 2, "//") == 0) {
      while (i < in.size() && in[i] != '\n') ++i;
    } else if (in.compare(i, 2, "/*") == 0) {
      const std::size_t end = in.find("*/", i + 2);
      i = end == std::string::npos ? in.size() : end + 2;
      out += ' ';
    } else {
      out += in[i++];
    }
  }
  return out;
}

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The end of the literal that starts at `at`.
std::size_t literal_end(const std::string& t, std::size_t at) {
  std::size_t j = at + 1;
  while (j < t.size() && t[j] != t[at]) j += t[j] == '\\' ? 2 : 1;
  return std::min(j + 1, t.size());
}

// From the opening bracket at `open`: the text of each argument at its top
// level, and where the closing bracket is.
std::pair<std::vector<std::string>, std::size_t> arguments(const std::string& t, std::size_t open) {
  std::vector<std::string> args(1);
  int depth = 0;
  for (std::size_t i = open; i < t.size();) {
    const char c = t[i];
    if (c == '"' || c == '\'') {
      const std::size_t end = literal_end(t, i);
      args.back().append(t, i, end - i);
      i = end;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      if (depth++ > 0) args.back() += c;
    } else if (c == ')' || c == ']' || c == '}') {
      if (--depth == 0) return {args, i};
      args.back() += c;
    } else if (c == ',' && depth == 1) {
      args.emplace_back();
    } else {
      args.back() += c;
    }
    ++i;
  }
  return {args, t.size()};
}

// The snake-case words quoted in `text`.
std::vector<std::string> quoted_words(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    const std::size_t end = text.find('"', i + 1);
    if (end == std::string_view::npos) break;
    const std::string_view w = text.substr(i + 1, end - i - 1);
    if (!w.empty() && std::islower(static_cast<unsigned char>(w[0])) &&
        std::all_of(w.begin(), w.end(), [](char c) { return std::islower(static_cast<unsigned char>(c)) ||
                                                            std::isdigit(static_cast<unsigned char>(c)) || c == '_'; }))
      out.emplace_back(w);
    i = end;
  }
  return out;
}

// The expression after `at` up to its first comma, semicolon or closing brace at its own level.
std::string expression(const std::string& t, std::size_t at) {
  std::string out;
  int depth = 0;
  for (std::size_t i = at; i < t.size();) {
    const char c = t[i];
    if (c == '"') {
      const std::size_t end = literal_end(t, i);
      out.append(t, i, end - i);
      i = end;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) break;
      --depth;
    }
    if ((c == ',' || c == ';') && depth == 0) break;
    out += c;
    ++i;
  }
  return out;
}

// Each place `.code = ` is written: where the expression starts.
std::vector<std::size_t> code_assignments(const std::string& t) {
  std::vector<std::size_t> out;
  for (std::size_t at = t.find(".code"); at != std::string::npos; at = t.find(".code", at + 1)) {
    std::size_t i = at + 5;
    if (i < t.size() && word_char(t[i])) continue;
    while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
    if (i + 1 < t.size() && t[i] == '=' && t[i + 1] != '=') out.push_back(i + 1);
  }
  return out;
}

struct Source {
  fs::path path;
  std::string text;
};

std::vector<Source> sources() {
  const fs::path tests(QUORVEL_TESTS_DIR);
  std::vector<Source> out;
  for (const fs::path& root : {tests.parent_path() / "src", tests.parent_path().parent_path() / "core" / "src"})
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const auto ext = e.path().extension();
      if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      out.push_back({e.path(), without_comments(s.str())});
    }
  return out;
}

struct Maker {
  std::size_t place = 0;    // of the parameter that is the code
  std::optional<fs::path> only_in;  // the file it is local to; none when a header declares it
};

// The functions that make a failure from a code they are given: each by name.
std::map<std::string, Maker> failure_makers(const std::vector<Source>& all) {
  std::map<std::string, Maker> out;
  for (const Source& s : all) {
    const std::string& t = s.text;
    for (std::size_t at = t.find("Failure "); at != std::string::npos; at = t.find("Failure ", at + 1)) {
      if (at > 0 && word_char(t[at - 1])) continue;
      std::size_t i = at + 8;
      const std::size_t name_at = i;
      while (i < t.size() && word_char(t[i])) ++i;
      if (i == name_at || i >= t.size() || t[i] != '(') continue;
      const std::string name = t.substr(name_at, i - name_at);
      auto [params, close] = arguments(t, i);
      std::size_t body = close + 1;
      while (body < t.size() && std::isspace(static_cast<unsigned char>(t[body]))) ++body;
      if (body >= t.size() || t[body] != '{') continue;
      const auto [statements, end] = arguments(t, body);
      std::string whole;
      for (const auto& st : statements) whole += st + ",";
      std::vector<std::string> names;
      for (std::string p : params) {
        p = p.substr(0, p.find('='));
        while (!p.empty() && !word_char(p.back())) p.pop_back();
        std::size_t b = p.size();
        while (b > 0 && word_char(p[b - 1])) --b;
        names.push_back(p.substr(b));
      }
      for (std::size_t a : code_assignments(whole)) {
        const std::string e = expression(whole, a);
        for (std::size_t k = 0; k < names.size(); ++k) {
          const auto hit = e.find(names[k]);
          if (names[k].empty() || hit == std::string::npos) continue;
          const std::size_t after = hit + names[k].size();
          if ((hit == 0 || !word_char(e[hit - 1])) && (after >= e.size() || !word_char(e[after])))
            out[name] = Maker{k, s.path};
        }
      }
      (void)end;
    }
  }
  for (auto& [name, maker] : out)
    for (const Source& s : all)
      if (s.path.extension() == ".hpp" && s.text.find("Failure " + name + "(") != std::string::npos)
        maker.only_in.reset();
  return out;
}

// Every code the sources build, with a file that builds it.
std::map<std::string, fs::path> built_codes() {
  const auto all = sources();
  auto makers = failure_makers(all);
  std::map<std::string, fs::path> out;
  auto note = [&](const std::string& text, const fs::path& where) {
    for (auto& w : quoted_words(text)) out.emplace(std::move(w), where);
  };
  // The trail's own: the code of a failure noted without a failure value.
  const std::map<std::string, std::size_t> trail_notes{{"trail::failed", 0}, {"trail::failed_with", 1}};
  for (const Source& s : all) {
    const std::string& t = s.text;
    // As a failure value's member.
    for (std::size_t a : code_assignments(t)) note(expression(t, a), s.path);
    // Handed to a maker of failures.
    auto calls = [&](const std::string& name, std::size_t place, bool qualified) {
      for (std::size_t at = t.find(name + "("); at != std::string::npos; at = t.find(name + "(", at + 1)) {
        if (!qualified && at > 0 && (word_char(t[at - 1]) || t[at - 1] == '.' || t[at - 1] == '>')) continue;
        const auto [args, close] = arguments(t, at + name.size());
        (void)close;
        if (place < args.size() && args[place].find('(') == std::string::npos) note(args[place], s.path);
      }
    };
    for (const auto& [name, maker] : makers)
      if (!maker.only_in || *maker.only_in == s.path) calls(name, maker.place, false);
    for (const auto& [name, place] : trail_notes) calls(name, place, true);
    // As the code of a failure of the core that a job ends with: an agent's,
    // an endpoint's call, the answer's check or the text it is made from.
    for (std::string_view head : {"::job_code() const {", "CallError::code() const {", "SubmitError::code() const {",
                                  "RenderError::code() const {"})
      for (std::size_t at = t.find(head); at != std::string::npos; at = t.find(head, at + 1)) {
        const auto [body, close] = arguments(t, at + head.size() - 1);
        (void)close;
        for (const auto& st : body) note(st, s.path);
      }
  }
  return out;
}

TEST(TrailCodes, EveryCodeTheSourcesBuildIsLoggedByName) {
  const auto built = built_codes();
  // The scan finds the codes built each way: as a member, through a shared maker or a file's own, from the core.
  for (const char* seen : {"inside_agent_run", "usage", "not_a_file", "bad_cloud_wait", "no_home", "agent_timed_out",
                           "bad_key", "not_claimed"})
    EXPECT_TRUE(built.contains(seen)) << seen;
  const auto known = trail::known_codes();
  const std::set<std::string_view> table(known.begin(), known.end());
  EXPECT_EQ(table.size(), known.size()) << "a code is listed twice";
  for (const auto& [code, where] : built) {
    // The trail's own words for a failure it cannot name.
    if (code == "panic" || code == "other") continue;
    EXPECT_EQ(trail::logged_code(code), code) << code << " is built in " << where.string();
  }
}

}  // namespace trail_codes_test
