/*
 * Loads the wording and prompt templates of one language and composes the lines that go into
 * prompts. load reads words.json into a Words, checks the list lengths, and only then gathers the
 * templates, so a failure at any point yields no half-filled Prompts. The remaining functions take
 * a Words and put values into its patterns through fill. calendar builds on week_days and
 * date_phrase, and they share monday_first as the index into the weekday names.
 */
#include "intelligence/local/words.hpp"

#include "intelligence/local.hpp"
#include "intelligence/local/fields.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::intelligence::local::words {

namespace f = fields;
using namespace std::chrono;

namespace {

std::expected<std::uint32_t, std::string> limit(const json::Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::unexpected(std::string("missing field `") + key + "`");
  // Negative numbers and fractions fail the first test, and the second keeps the cast below from
  // dropping high bits.
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX)
    return std::unexpected(std::string("`") + key + "` is not a whole number from 0 to 4294967295");
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

std::expected<Limits, std::string> read_limits(const json::Json& value) {
  auto o = f::object(value, "`limits`");
  if (!o) return std::unexpected(o.error());
  Limits l;
  // Ties each key to the member it fills. A new limit needs a row here, or it keeps its initial
  // value and its absence from the JSON goes unnoticed.
  const std::pair<const char*, std::uint32_t*> slots[] = {
      {"topic", &l.topic}, {"what", &l.what},     {"todo", &l.todo},   {"when_said", &l.when_said},
      {"spelling", &l.spelling}, {"term_note", &l.term_note}, {"topic_name", &l.topic_name}, {"point", &l.point},
      {"name", &l.name}, {"step", &l.step},       {"due", &l.due},     {"overview", &l.overview}};
  for (auto [key, slot] : slots) {
    auto v = limit(**o, key);
    if (!v) return std::unexpected("`limits`: " + v.error());
    *slot = *v;
  }
  return l;
}

// Turns the ISO numbers, Monday 1 to Sunday 7, into 0 to 6. The weekdays list must therefore start
// with Monday.
unsigned monday_first(sys_days day) { return weekday(day).iso_encoding() - 1; }

}  // namespace

// Goes through two tables of keys and slots, lists first and single texts after, then the limits,
// and stops at the first error. List lengths are not looked at here; counts_hold does that.
std::expected<Words, std::string> read(std::string_view text) {
  auto value = f::parse(text);
  if (!value) return std::unexpected(value.error());
  auto o = f::object(*value, "words.json");
  if (!o) return std::unexpected(o.error());
  const json::Json& j = **o;
  Words w;
  const std::pair<const char*, std::vector<std::string>*> lists[] = {
      {"kinds", &w.kinds},       {"term_kinds", &w.term_kinds}, {"owner_status", &w.owner_status},
      {"name_how", &w.name_how}, {"kinds_shown", &w.kinds_shown}, {"standing", &w.standing},
      {"weekdays", &w.weekdays}, {"months", &w.months},         {"weeks", &w.weeks}};
  const std::pair<const char*, std::string*> texts[] = {
      {"earlier_head", &w.earlier_head}, {"own_head", &w.own_head}, {"nobody", &w.nobody},
      {"not_said", &w.not_said},         {"leave_out", &w.leave_out}, {"group", &w.group},
      {"group_item", &w.group_item},     {"date", &w.date},         {"today", &w.today},
      {"tomorrow", &w.tomorrow},         {"week_day", &w.week_day}, {"week_line", &w.week_line},
      {"day_sep", &w.day_sep},           {"month_end", &w.month_end}};
  for (auto [key, slot] : lists) {
    auto v = f::texts(j, key, true);
    if (!v) return std::unexpected(v.error());
    *slot = std::move(*v);
  }
  for (auto [key, slot] : texts) {
    auto v = f::text(j, key);
    if (!v) return std::unexpected(v.error());
    *slot = std::move(*v);
  }
  auto limits_at = j.find("limits");
  if (limits_at == j.end()) return std::unexpected(std::string("missing field `limits`"));
  auto limits = read_limits(*limits_at);
  if (!limits) return std::unexpected(limits.error());
  w.limits = *limits;
  return w;
}

// The lengths other code relies on: kinds_shown has one entry for each of kinds, and weekdays and
// months are indexed by day and month. weeks is left out because calendar takes as many weeks as
// there are labels.
bool counts_hold(const Words& w) {
  return w.kinds.size() > 1 && w.kinds_shown.size() == w.kinds.size() && w.owner_status.size() > 1 &&
         w.name_how.size() == 3 && w.standing.size() == 2 && !w.term_kinds.empty() && w.weekdays.size() == 7 &&
         w.months.size() == 12;
}

// The words and the passes come from the language's folder, while fix.md and the two jobs are
// looked up from local_dir itself. Errors from reading a file are handed on as they are; only a
// words.json that reads but does not fit becomes a new start failure.
std::expected<Prompts, Failure> load(const std::filesystem::path& local_dir, std::string_view lang) {
  const auto folder = local_dir / std::string(lang);
  auto text = read_prompt_file(folder / "words.json");
  if (!text) return std::unexpected(text.error());
  auto refused = [](std::string message) {
    return std::unexpected(Failure::start(log::Cause::make("words").within("prompts"), "words.json: " + message));
  };
  auto w = read(*text);
  if (!w) return refused(w.error());
  if (!counts_hold(*w)) return refused("a list is short");
  Prompts p{std::move(*w), {}, {}};
  for (std::string_view name : {"notes", "owner", "topics", "assign", "write", "steps", "overview", "names"}) {
    auto pass = read_prompt_file(folder / (std::string(name) + ".md"));
    if (!pass) return std::unexpected(pass.error());
    p.passes.emplace(std::string(name), std::move(*pass));
  }
  auto fix = read_prompt_file(local_dir / "fix.md");
  if (!fix) return std::unexpected(fix.error());
  p.passes.emplace("fix", std::move(*fix));
  for (std::string_view name : {"summary", "translate"}) {
    auto job = edited_prompt(local_dir, name);
    if (!job) return std::unexpected(job.error());
    p.jobs.emplace(std::string(name), std::move(*job));
  }
  return p;
}

// Takes what lies between the first opening and the last closing bracket, so nested pairs stay
// whole: "a (b (c) d)" gives "b (c) d". None when a bracket is missing, when the last closing one
// comes before the first opening one, or when only white space is inside.
std::optional<std::string> note(std::string_view entry) {
  std::size_t open = std::string_view::npos, close = std::string_view::npos;
  for (std::size_t at = 0; at < entry.size();) {
    const std::size_t here = at;
    const char32_t c = core::text::utf8::next_or_replacement(entry, at);
    // open is the byte after the bracket and close the byte where one starts. Decoding whole
    // characters matters because the full-width brackets take three bytes.
    if ((c == U'(' || c == U'（') && open == std::string_view::npos) open = at;
    if (c == U')' || c == U'）') close = here;
  }
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  const std::string_view inner = core::text::trim_white_space(entry.substr(open, close - open));
  if (inner.empty()) return std::nullopt;
  return std::string(inner);
}

std::string fill(std::string_view tmpl, const Values& values) { return fill_between(tmpl, "{", "}", values); }

std::string date_phrase(const Words& w, year_month_day day) {
  const auto month = static_cast<unsigned>(day.month());
  // A month outside 1 to 12 or a list of the wrong length gives an empty name instead of a read
  // past the end.
  return fill(w.date, {{"month", month >= 1 && month <= 12 && w.months.size() == 12 ? w.months[month - 1] : ""},
                       {"day", std::to_string(static_cast<unsigned>(day.day()))},
                       {"weekday", w.weekdays.size() == 7 ? w.weekdays[monday_first(sys_days(day))] : ""}});
}

// The days of the week k weeks after the meeting's own, without those before the meeting. For a
// meeting on a Wednesday monday_first gives 2, so the week starts two days earlier; k = 0 then
// lists the five days from Wednesday to Sunday, and k = 1 all seven.
std::vector<std::string> week_days(const Words& w, year_month_day meeting, int k) {
  const sys_days day0 = sys_days(meeting);
  const sys_days monday = day0 - days(monday_first(day0));
  std::vector<std::string> out;
  for (int i = 0; i < 7; ++i) {
    const sys_days d = monday + days(7 * k + i);
    if (d < day0) continue;
    out.push_back(fill(w.week_day, {{"weekday", w.weekdays.size() == 7 ? w.weekdays[monday_first(d)] : ""},
                                    {"date", date_phrase(w, year_month_day(d))}}));
  }
  return out;
}

// Looks for the first real date written as year-month-day with dashes and describes the days
// around it, one line each for today, the next two days, every entry of weeks, and the end of the
// month. Without such a date the result is empty.
std::string calendar(const Words& w, std::string_view text) {
  auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  auto number = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  std::optional<year_month_day> found;
  // The bound keeps all ten characters of a candidate inside the text, so a shorter text is never
  // indexed.
  for (std::size_t at = 0; !found && at + 10 <= text.size(); ++at) {
    bool shape = text[at + 4] == '-' && text[at + 7] == '-';
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) shape = shape && digit(at + i);
    if (!shape) continue;
    const year_month_day d{year(number(at, 4)), month(static_cast<unsigned>(number(at + 5, 2))),
                           day(static_cast<unsigned>(number(at + 8, 2)))};
    // The right shape is not enough: month 13 or 30 February is passed over and the search goes on
    // from the next byte.
    if (d.ok()) found = d;
  }
  if (!found) return {};
  const sys_days day0 = sys_days(*found);
  auto name = [&](sys_days d) { return w.weekdays.size() == 7 ? w.weekdays[monday_first(d)] : std::string(); };
  std::vector<std::string> lines;
  lines.push_back(fill(w.today, {{"year", std::to_string(static_cast<int>(found->year()))},
                                 {"date", date_phrase(w, *found)},
                                 {"weekday", name(day0)}}));
  // Adding days to a sys_days carries over month and year ends.
  lines.push_back(fill(w.tomorrow, {{"date1", date_phrase(w, year_month_day(day0 + days(1)))},
                                    {"weekday1", name(day0 + days(1))},
                                    {"date2", date_phrase(w, year_month_day(day0 + days(2)))},
                                    {"weekday2", name(day0 + days(2))}}));
  // The position in weeks is the offset from the meeting's week, so the first label must name that
  // week itself.
  for (std::size_t k = 0; k < w.weeks.size(); ++k) {
    std::string joined;
    const auto ds = week_days(w, *found, static_cast<int>(k));
    for (std::size_t i = 0; i < ds.size(); ++i) {
      if (i) joined += w.day_sep;
      joined += ds[i];
    }
    lines.push_back(fill(w.week_line, {{"label", w.weeks[k]}, {"days", joined}}));
  }
  // The calendar resolves the last day, 29 February in a leap year included.
  const year_month_day last{found->year() / found->month() / std::chrono::last};
  lines.push_back(fill(w.month_end, {{"date", date_phrase(w, last)}, {"weekday", name(sys_days(last))}}));
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string group_line(const Words& w, std::string_view id, std::string_view owner, std::string_view matter) {
  // An empty owner means that nobody has the task, and the pattern gets the word for that.
  return fill(w.group, {{"id", std::string(id)},
                        {"owner", owner.empty() ? w.nobody : std::string(owner)},
                        {"matter", std::string(matter)}});
}

std::string item_line(const Words& w, const std::optional<std::string>& said, std::string_view todo) {
  // Only an absent value is replaced by not_said; an empty text is put in as it is.
  return fill(w.group_item, {{"said", said ? *said : w.not_said}, {"todo", std::string(todo)}});
}

// One string for each group in the order given: its head line, then each item on a line of its
// own. A group without items is just the head.
std::vector<std::string> groups(const std::vector<StepGroup>& gs, const Words& w) {
  std::vector<std::string> out;
  for (const auto& g : gs) {
    std::string text = group_line(w, g.id, g.owner, g.matter);
    for (const auto& item : g.items) text += "\n" + item_line(w, item.said, item.todo);
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace core::intelligence::local::words
