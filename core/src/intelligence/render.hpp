#pragma once
// A minutes job's prompt: its template from the prompts folder filled with the
// meeting's records in fixed textual forms; and the stretches of a meeting
// that summaries cover. Reads only: nothing is written and no lock is taken.
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "contract/minutes/record.hpp"
#include "contract/session/enums.hpp"
#include "contract/session/session.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/transcript.hpp"
#include "intelligence/template.hpp"
#include "io/error.hpp"

namespace core::intelligence::render {

// [from, to) in seconds from the meeting's start.
struct Range {
  double from = 0.0;
  double to = 0.0;

  // "from:to": finite, not negative, from < to; blanks around each bound and
  // exponents allowed, a leading "+" not; "-0" counts as 0.
  static std::optional<Range> parse(std::string_view text);
  // Each bound to hundredths, trailing zeros and point dropped: "0:300", "12.5:60.25".
  static std::string token(const Range& range);

  bool operator==(const Range&) const = default;
};

using contract::session::Kind;
using contract::session::Session;
using contract::session::SummaryLine;
using contract::session::TranscriptLine;

// What a prompt is rendered for.
struct Job {
  std::optional<Range> range;  // summaries; worked out when absent
  std::string lang;
  std::string main_lang;
  Kind kind = Kind::summary;
};

struct Rendered {
  std::optional<Range> range;  // summaries: the stretch covered
  std::string prompt;
  bool empty = false;  // a summary found nothing to summarise: ask nobody
};

// The texts put in place of the template's placeholders.
struct Values {
  std::string context, transcript, summaries, minutes, lang, glossary, when, interval;
};

class RenderError {
 public:
  struct Template { template_::TemplateError error; };
  struct File { std::string name; io::Error error; };
  struct NoMinutes {};
  using Value = std::variant<Template, File, NoMinutes>;

  RenderError(Value v) : v_(std::move(v)) {}
  const Value& value() const { return v_; }
  // "prompts_missing", "package_corrupt" or "no_minutes".
  std::string_view code() const;
  std::string message() const;

 private:
  Value v_;
};

[[nodiscard]]
std::expected<Rendered, RenderError> render(const Session& session, const std::filesystem::path& library,
                                            const std::filesystem::path& prompts, const Job& job);
// Every known "{{name}}" replaced by its value; anything else stays as written.
std::string fill(std::string_view templ, const Values& values);
// The standing transcript without blank lines.
[[nodiscard]] std::expected<std::vector<TranscriptLine>, io::Error> spoken(const Session& session);
std::string transcript(std::span<const TranscriptLine> lines, const contract::session::Speakers& speakers);
std::string transcript_marked(std::span<const TranscriptLine> lines, const contract::session::Speakers& speakers,
                              const std::vector<std::string>& suspects);
// The meeting's date and times in the zone `offset_s` east of UTC.
std::string when(std::string_view started_at, const std::optional<std::string>& ended_at, long offset_s);
[[nodiscard]] std::expected<std::string, RenderError> context(const Session& session, std::string_view title);
[[nodiscard]] std::expected<std::string, io::Error> glossary(const std::filesystem::path& library);
// The minutes to translate into `target`, with their language.
std::expected<std::optional<std::pair<std::string, contract::minutes::Minutes>>, std::pair<std::string, io::Error>>
translation_source(const std::filesystem::path& meeting_folder, std::string_view target, std::string_view main_lang);
std::optional<Range> since_last_summary(std::span<const TranscriptLine> lines, std::span<const SummaryLine> summaries);
std::optional<Range> summary_range(const Session& session, std::string_view lang,
                                   std::span<const TranscriptLine> lines, std::span<const SummaryLine> summaries);
// "m:ss" below an hour, "h:mm:ss" from then on.
std::string clock_of(double seconds);

}  // namespace core::intelligence::render
