#pragma once
// transcript.jsonl and summaries.jsonl: one compact record per line, only
// ever appended to (the transcript is also rewritten whole after a meeting).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/session/enums.hpp"
#include "contract/session/record.hpp"
#include "io/error.hpp"

namespace core::contract::session {

// One recognised utterance. Several lines may share an id: the strongest
// `src` of an id stands, and a line carrying `replaced_by` takes its id out.
struct TranscriptLine {
  std::string id;
  double t0 = 0.0;
  double t1 = 0.0;
  Track track = Track::mic;
  std::string speaker;  // "S<n>", or "?" for nobody
  std::string text;
  std::string lang;
  double conf = 0.0;
  Src src = Src::live;
  std::uint32_t rev = 1;
  std::optional<std::vector<std::string>> replaced_by;
  bool echo = false;

  // The text holds something besides Unicode white space.
  bool has_words() const;

  bool operator==(const TranscriptLine&) const = default;
  // Its keys, once for its tree and its line alike.
  template <class W>
  W& fields(W& w) const {
    return w.always("id", id)
        .always("t0", t0)
        .always("t1", t1)
        .always("track", track)
        .always("speaker", speaker)
        .always("text", text)
        .always("lang", lang)
        .always("conf", conf)
        .always("src", src)
        .always("rev", rev)
        .when_present("replaced_by", replaced_by)
        .when_true("echo", echo);
  }
  Json to_json() const;
  // compact(to_json()) written straight into `out`, without its newline.
  void append_line(std::string& out) const;
  [[nodiscard]] static Parsed<TranscriptLine> from_json(const Json& v);
};

// A note that helps someone in the room follow a summarised stretch.
struct Background {
  std::string term;
  std::string text;
  std::optional<std::string> source;  // a web address, or "meeting:" and a folder name

  bool operator==(const Background&) const = default;
  template <class W>
  W& fields(W& w) const {
    return w.always("term", term).always("text", text).when_present("source", source);
  }
  Json to_json() const;
  [[nodiscard]] static Parsed<Background> from_json(const Json& v);
};

struct SummaryLine {
  std::string id;
  double t0 = 0.0;
  double t1 = 0.0;
  std::string lang;
  std::string text;
  std::vector<Background> background;
  GeneratedBy generated_by = GeneratedBy::local;
  std::string at;  // RFC 3339, kept as written

  bool operator==(const SummaryLine&) const = default;
  template <class W>
  W& fields(W& w) const {
    return w.always("id", id)
        .always("t0", t0)
        .always("t1", t1)
        .always("lang", lang)
        .always("text", text)
        .when_not_empty("background", background)
        .always("generated_by", generated_by)
        .always("at", at);
  }
  Json to_json() const;
  // compact(to_json()) written straight into `out`, without its newline.
  void append_line(std::string& out) const;
  [[nodiscard]] static Parsed<SummaryLine> from_json(const Json& v);
};

enum class LineOf { transcript, summary };
// The id of the `n`th line of the transcript ("u000012") or of the summaries
// ("s000003"): the file's letter and at least six digits.
std::string line_id(LineOf of, std::uint64_t n);

}  // namespace core::contract::session
