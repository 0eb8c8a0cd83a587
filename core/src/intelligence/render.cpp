/*
 * Builds the prompt text for one job from a session's stored files. The function render reads the
 * template, metadata, speakers, transcript and summaries, gathers the pieces the job's kind needs
 * into a Values, and fill puts them in place of the template's {{name}} marks. A required file
 * that does not read ends the work with a RenderError naming it, while a summary with nothing to
 * cover comes back as a flagged result without a prompt. The other functions each make one of
 * those pieces, and Range converts between a stretch of seconds and its stored text.
 */
#include "intelligence/render.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "contract/render/text.hpp"
#include "contract/render/times.hpp"
#include "contract/session/config.hpp"
#include "contract/session/meta.hpp"
#include "contract/session/queries.hpp"
#include "contract/session/state.hpp"
#include "intelligence/context.hpp"
#include "intelligence/glossary.hpp"
#include "intelligence/local/input.hpp"
#include "intelligence/submit/answer.hpp"
#include "json/hundredths.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::intelligence::render {

namespace {

using contract::session::trim_white_space;

// The whole text must be one finite number of zero or more. "12x" fails because from_chars stops
// before the end, and "inf" parses but is not finite.
std::optional<double> bound(std::string_view text) {
  text = trim_white_space(text);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  if (value < 0.0) return std::nullopt;
  return value == 0.0 ? 0.0 : value;  // minus zero is zero
}

// Two decimals are always printed first, so stripping zeros stops at the point and cannot eat
// whole digits: 12.5 gives "12.5" and 300 goes from "300.00" over "300." to "300".
std::string hundredths(double v) {
  std::string s = fmt::format("{:.2f}", json::hundredths(v));
  while (!s.empty() && s.back() == '0') s.pop_back();
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s.empty() ? "0" : s;
}

}  // namespace

// "12.5:300" gives 12.5 to 300. An empty stretch such as "300:300" is refused, and so is "1:2:3",
// whose second half is not a number.
std::optional<Range> Range::parse(std::string_view text) {
  text = trim_white_space(text);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto from = bound(text.substr(0, colon));
  auto to = bound(text.substr(colon + 1));
  if (!from || !to || !(*from < *to)) return std::nullopt;
  return Range{*from, *to};
}

// The inverse of parse, to the hundredth: 0 to 12.5 becomes "0:12.5".
std::string Range::token(const Range& range) { return hundredths(range.from) + ":" + hundredths(range.to); }

namespace {

namespace fs = std::filesystem;
using contract::session::Speakers;

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// Runs of white space as one space, none at either end.
std::string squeezed(std::string_view text) {
  std::string out;
  // A gap is only remembered here and written before the next visible character, so a run of white
  // space gives one space.
  bool gap = false;
  for (char32_t c : text::utf8::code_points(trim_white_space(text))) {
    if (text::is_white_space(c)) {
      gap = true;
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    text::utf8::append(out, c);
  }
  return out;
}

// Works back by whole code points, since a white-space character may take several bytes and
// cutting one of them would leave broken UTF-8.
std::string without_trailing_white_space(std::string text) {
  while (!text.empty()) {
    auto last = text::utf8::last(text);
    if (!last || !text::is_white_space(last->cp)) break;
    text.resize(text.size() - last->length);
  }
  return text;
}

// Keeps a transcript entry on a single prompt line. The final trim comes after the replacements
// because a trailing line break would by then be a space.
std::string line_text(std::string_view text) {
  std::string t = contract::render::tidy(trim_white_space(text));
  std::replace(t.begin(), t.end(), '\n', ' ');
  std::replace(t.begin(), t.end(), '\r', ' ');
  return without_trailing_white_space(std::move(t));
}

// Label S1 with the name Anna gives "S1 Anna"; a name that is empty or equal to the label adds
// nothing.
std::string speaker_of(std::string_view label, const Speakers& speakers) {
  auto it = speakers.speakers.find(std::string(label));
  if (it != speakers.speakers.end() && it->second.name && !it->second.name->empty() && *it->second.name != label)
    return fmt::format("{} {}", label, *it->second.name);
  return std::string(label);
}

// A line with id 12 at 65 s reads "[12 1:05] S1 Anna:hello", and " echo?" follows the time when
// its id is among the suspects. A null list marks nothing.
std::string lines_section(std::span<const TranscriptLine> lines, const Speakers& speakers,
                          const std::vector<std::string>* suspects) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    const bool marked =
        suspects && std::find(suspects->begin(), suspects->end(), line.id) != suspects->end();
    out += fmt::format("[{} {}{}] {}:{}", line.id, clock_of(line.t0), marked ? " echo?" : "",
                       speaker_of(line.speaker, speakers), line_text(line.text));
  }
  return out;
}

std::string summary_list(std::span<const SummaryLine> summaries) {
  std::string out;
  for (const auto& s : summaries) {
    if (!out.empty()) out += '\n';
    out += fmt::format("[{}\u2013{}] {}", clock_of(s.t0), clock_of(s.t1), trimmed(s.text));
  }
  return out;
}

// Gives the text of the last listed summary that ends by `from`, then the background notes
// gathered up to it. It is empty when no summary ends that early.
std::string summary_before(std::span<const SummaryLine> summaries, double from) {
  const SummaryLine* last = nullptr;
  // The extra 0.005 absorbs rounding: range bounds are kept to the hundredth, so a summary's end
  // can lie slightly past the range that starts there.
  for (const auto& s : summaries)
    if (s.t1 <= from + 0.005) last = &s;
  if (!last) return {};
  std::string out = trimmed(last->text);
  std::vector<std::string> notes;
  for (const auto& s : summaries) {
    // Notes come from all summaries ending no later than the chosen one, not from it alone, and
    // later ones are kept out. The negated test also skips an end that is not a number.
    if (!(s.t1 <= last->t1)) continue;
    for (const auto& b : s.background) notes.push_back(fmt::format("{}: {}", squeezed(b.term), squeezed(b.text)));
  }
  if (!notes.empty()) {
    out += "\n\n---\n";
    for (std::size_t i = 0; i < notes.size(); ++i) out += (i ? "\n" : "") + notes[i];
  }
  return out;
}

// Five minutes stand when the config does not read or has no value, and a smaller setting than 2
// is raised to 2.
std::string interval_of(const fs::path& library) {
  std::uint32_t minutes = 5;
  if (auto config = contract::session::Config::read(library); config && config->summary_interval_min)
    minutes = std::max<std::uint32_t>(*config->summary_interval_min, 2);
  return fmt::format("{} minutes", minutes);
}

// Starts with Sunday because weekday::c_encoding() counts from Sunday as 0.
constexpr std::string_view WEEKDAYS[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

struct Local {
  std::string date;
  std::string time;
};

// Shifts the instant by the offset and then splits it as if it were UTC, so 23:30 with an offset
// of 7200 becomes 01:30 on the next day. Rounding down to the day keeps times before 1970 right
// too.
Local local_of(std::chrono::sys_seconds t, long offset_s) {
  using namespace std::chrono;
  const sys_seconds wall = t + seconds(offset_s);
  const auto day = floor<days>(wall);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{wall - day};
  return {fmt::format("{:04}-{:02}-{:02}, {}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day()), WEEKDAYS[weekday{day}.c_encoding()]),
          fmt::format("{:02}:{:02}", hms.hours().count(), hms.minutes().count())};
}

// The sign is taken first so that the divisions work on a positive number: 19800 gives
// "(UTC+05:30)" and -12600 gives "(UTC-03:30)". Seconds appear only when the offset is not a whole
// number of minutes.
std::string zone_of(long offset_s) {
  const char sign = offset_s < 0 ? '-' : '+';
  const long a = std::labs(offset_s);
  std::string z = fmt::format("UTC{}{:02}:{:02}", sign, a / 3600, a % 3600 / 60);
  if (a % 60) z += fmt::format(":{:02}", a % 60);
  return "(" + z + ")";
}

}  // namespace

// What is neither Template nor File is reported as missing minutes, so a new alternative needs its
// own branch here and in message().
std::string_view RenderError::code() const {
  if (std::holds_alternative<Template>(v_)) return "prompts_missing";
  if (std::holds_alternative<File>(v_)) return "package_corrupt";
  return "no_minutes";
}

std::string RenderError::message() const {
  if (auto* t = std::get_if<Template>(&v_)) return t->error.message();
  if (auto* f = std::get_if<File>(&v_)) return f->name + ": " + f->error.message();
  return "there are no minutes to translate from";
}

// Values that are negative or not finite become 0, since casting them to an unsigned integer would
// be undefined. Rounding comes before the split, so 59.6 gives "1:00" and not "0:60"; 3725 gives
// "1:02:05".
std::string clock_of(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  const auto s = static_cast<std::uint64_t>(std::round(seconds));
  if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, s % 3600 / 60, s % 60);
}

// Goes through the template once and never rescans what it inserted, so a "{{lang}}" spoken in the
// transcript stays as it is.
std::string fill(std::string_view templ, const Values& v) {
  const std::pair<std::string_view, const std::string*> names[] = {
      {"context", &v.context}, {"transcript", &v.transcript}, {"summaries", &v.summaries},
      {"minutes", &v.minutes}, {"lang", &v.lang},             {"glossary", &v.glossary},
      {"when", &v.when},       {"interval", &v.interval}};
  // The job input of the local model is read back by its section lines: no value may make one.
  const bool local = templ.starts_with(local::input::header);
  std::string out;
  // Only a size estimate, to spare regrowing the string for what is usually a long transcript.
  out.reserve(templ.size() + v.transcript.size());
  std::size_t at = 0;
  for (;;) {
    const std::size_t open = templ.find("{{", at);
    if (open == std::string_view::npos) {
      out += templ.substr(at);
      return out;
    }
    out += templ.substr(at, open - at);
    const std::size_t close = templ.find("}}", open + 2);
    const std::string* value = nullptr;
    if (close != std::string_view::npos) {
      const std::string_view name = templ.substr(open + 2, close - open - 2);
      for (auto& [n, val] : names)
        if (n == name) value = val;
    }
    if (value) {
      out += local ? local::input::fenced(*value, false) : *value;
      at = close + 2;
    } else {
      // An unknown or unclosed mark is kept as text. Only its two braces are consumed, so in "{{x
      // {{lang}}" the inner mark is still found and filled.
      out += "{{";
      at = open + 2;
    }
  }
}

std::expected<std::vector<TranscriptLine>, io::Error> spoken(const Session& session) {
  auto lines = session.transcript_view();
  if (!lines) return std::unexpected(lines.error());
  std::erase_if(*lines, [](const TranscriptLine& l) { return trim_white_space(l.text).empty(); });
  return std::move(*lines);
}

std::string transcript(std::span<const TranscriptLine> lines, const Speakers& speakers) {
  return lines_section(lines, speakers, nullptr);
}

std::string transcript_marked(std::span<const TranscriptLine> lines, const Speakers& speakers,
                              const std::vector<std::string>& suspects) {
  return lines_section(lines, speakers, &suspects);
}

// Returns nothing when the start does not parse, and an end that is missing or does not parse
// gives the "from" form. Dates are compared after the shift to local time, so a meeting that
// crosses local midnight shows both dates.
std::string when(std::string_view started_at, const std::optional<std::string>& ended_at, long offset_s) {
  auto start = contract::render::instant_of(started_at);
  if (!start) return {};
  const Local s = local_of(*start, offset_s);
  const std::string zone = zone_of(offset_s);
  std::optional<std::chrono::sys_seconds> end;
  if (ended_at) end = contract::render::instant_of(*ended_at);
  if (!end) return fmt::format("{}, from {} {}", s.date, s.time, zone);
  const Local e = local_of(*end, offset_s);
  if (e.date == s.date) return fmt::format("{}, {}\u2013{} {}", s.date, s.time, e.time, zone);
  return fmt::format("{}, {} \u2013 {}, {} {}", s.date, s.time, e.date, e.time, zone);
}

// Gives a JSON object with the title and whatever the stored context adds; with neither it is an
// empty object.
std::expected<std::string, RenderError> context(const Session& session, std::string_view title) {
  json::Json out = json::Json::object();
  if (auto t = trim_white_space(title); !t.empty()) out["title"] = std::string(t);
  auto stored = context::read(session.dir());
  if (!stored) return std::unexpected(RenderError(RenderError::File{"context.json", stored.error()}));
  if (*stored) {
    const json::Json& c = **stored;
    if (!c.is_object())
      return std::unexpected(RenderError(
          RenderError::File{"context.json", io::Error::make(io::Kind::invalid_data, "is not an object")}));
    // Only these keys are copied, so anything else in the stored file stays out of the prompt.
    for (const char* key : {"attendees", "agenda", "terms", "previous", "notes"})
      if (auto it = c.find(key); it != c.end()) out[key] = *it;
  }
  return out.dump(2);
}

std::expected<std::string, io::Error> glossary(const fs::path& library) {
  auto text = glossary::read(library);
  if (!text) return std::unexpected(text.error());
  return without_trailing_white_space(std::move(*text));
}

// Tries the main language first, then "zh" and "en", leaving out the target and repeats: with
// target "en" and main language "en" only "zh" remains. Minutes that are absent lead on to the
// next candidate, but a read error ends the search, and the file's name goes with the error.
std::expected<std::optional<std::pair<std::string, contract::minutes::Minutes>>, std::pair<std::string, io::Error>>
translation_source(const fs::path& meeting_folder, std::string_view target, std::string_view main_lang) {
  std::vector<std::string> candidates;
  for (std::string_view c : {main_lang, std::string_view("zh"), std::string_view("en")})
    if (c != target && std::find(candidates.begin(), candidates.end(), c) == candidates.end())
      candidates.emplace_back(c);
  for (const auto& lang : candidates) {
    auto read = contract::minutes::read(meeting_folder, lang);
    if (!read) return std::unexpected(std::pair{fmt::format("minutes.{}.json", lang), read.error()});
    if (*read) return std::pair{lang, std::move(**read)};
  }
  return std::nullopt;
}

// Runs from the end of the last stored summary to the latest end among the lines that start at or
// after it: a summary ending at 300 and a line from 301 to 310 give 300 to 310. Nothing comes back
// when no such line exists.
std::optional<Range> since_last_summary(std::span<const TranscriptLine> lines, std::span<const SummaryLine> summaries) {
  double from = 0.0;
  if (!summaries.empty()) {
    from = summaries.back().t1;
    // An end that is not a number or is negative restarts from 0; positive infinity is kept, and
    // then no line can follow it.
    if (!std::isfinite(from) || from < 0) from = std::isnan(from) || from < 0 ? 0.0 : from;
  }
  std::optional<double> end;
  for (const auto& l : lines) {
    if (!(l.t0 >= from)) continue;
    // Each line counts as at least a hundredth long, so one whose end is not after its start still
    // gives a range.
    const double e = std::max(l.t1, l.t0 + 0.01);
    end = end ? std::max(*end, e) : e;
  }
  if (!end) return std::nullopt;
  const double to = json::hundredths(*end);
  // Tested again because rounding may have pulled the end back to the start.
  if (!(to > from)) return std::nullopt;
  return Range{from, to};
}

// Prefers the range stored with the queued summary in this language, taking a running entry over
// the first idle one. If the state does not read, or the chosen entry has no range that parses, it
// falls back to since_last_summary.
std::optional<Range> summary_range(const Session& session, std::string_view lang,
                                   std::span<const TranscriptLine> lines, std::span<const SummaryLine> summaries) {
  if (auto state = session.read_state()) {
    const contract::session::Pending* chosen = nullptr;
    for (const auto& p : state->pending_intelligence) {
      if (p.kind != Kind::summary || p.lang != lang) continue;
      // The running entry ends the search at once, even if it has no range and an idle one does.
      if (p.running && p.running->pid >= 1 && p.is_running()) {
        chosen = &p;
        break;
      }
      if (!chosen) chosen = &p;
    }
    if (chosen && chosen->range)
      if (auto r = Range::parse(*chosen->range)) return r;
  }
  return since_last_summary(lines, summaries);
}

std::expected<Rendered, RenderError> render(const Session& session, const fs::path& library, const fs::path& prompts,
                                            const Job& job) {
  auto templ = template_::read(prompts, job.kind);
  if (!templ) return std::unexpected(RenderError(RenderError::Template{templ.error()}));
  auto file_error = [](std::string name, io::Error e) {
    return std::unexpected(RenderError(RenderError::File{std::move(name), std::move(e)}));
  };
  auto meta = session.read_meta();
  if (!meta) return file_error("meta.json", meta.error());
  auto speakers = session.read_speakers();
  if (!speakers) return file_error("speakers.json", speakers.error());
  auto view = session.transcript_view();
  if (!view) return file_error("transcript.jsonl", view.error());
  auto summaries = session.read_summaries();
  if (!summaries) return file_error("summaries.jsonl", summaries.error());
  // Blank lines are left out of a copy, because the echo check for minutes is given the complete
  // view.
  std::vector<TranscriptLine> lines;
  for (const auto& l : *view)
    if (!trim_white_space(l.text).empty()) lines.push_back(l);

  Values values;
  auto ctx = context(session, meta->title);
  if (!ctx) return std::unexpected(ctx.error());
  values.context = std::move(*ctx);
  values.lang = job.lang;
  auto gloss = glossary(library);
  if (!gloss) return file_error("glossary.md", gloss.error());
  values.glossary = std::move(*gloss);
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  values.when = when(meta->started_at, meta->ended_at,
                     static_cast<long>(contract::render::local_zone().offset_at(now).count()));

  Rendered out;
  switch (job.kind) {
    case Kind::summary: {
      // A range given with the job wins over the queue and over the computed one.
      auto range = job.range ? job.range : summary_range(session, job.lang, lines, *summaries);
      if (!range) return Rendered{std::nullopt, {}, true};
      std::vector<TranscriptLine> inside;
      // The end is exclusive, so with adjoining ranges a line starting exactly on the boundary
      // falls into the later one only.
      for (const auto& l : lines)
        if (l.t0 >= range->from && l.t0 < range->to) inside.push_back(l);
      // The range is still returned here, unlike above where none could be found, so the caller
      // can see which stretch was silent.
      if (inside.empty()) return Rendered{range, {}, true};
      values.interval = interval_of(library);
      values.transcript = transcript(inside, *speakers);
      // Hands over the summary that precedes this stretch rather than the whole list, which
      // minutes and translate get.
      values.summaries = summary_before(*summaries, range->from);
      out.range = range;
      break;
    }
    case Kind::minutes:
      values.transcript = transcript_marked(lines, *speakers, contract::session::echo_suspects(*view));
      values.summaries = summary_list(*summaries);
      break;
    case Kind::translate: {
      auto source = translation_source(session.dir(), job.lang, job.main_lang);
      if (!source) return file_error(source.error().first, source.error().second);
      if (!*source) return std::unexpected(RenderError(RenderError::NoMinutes{}));
      // An exception while the body is built or dumped is turned into an ordinary RenderError, so
      // callers only have the expected result to check.
      try {
        values.minutes = submit::MinutesBody::of((*source)->second).to_json().dump(2);
      } catch (const std::exception& e) {
        return file_error("minutes", io::Error::make(io::Kind::other, e.what()));
      }
      values.summaries = summary_list(*summaries);
      break;
    }
    case Kind::names:
      values.transcript = transcript(lines, *speakers);
      break;
  }
  out.prompt = fill(*templ, values);
  return out;
}

}  // namespace core::intelligence::render
