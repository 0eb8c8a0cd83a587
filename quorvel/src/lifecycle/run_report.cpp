/*
 * Builds the closing report of a finished run in two forms side by side, sentences and a JSON
 * object, and hands both to emit_done. The counts come from the state completed with the
 * transcript view, how far the run got comes from the meta, and together they choose the leading
 * sentence. Notices, losses, the meeting's place, the minutes and the statistics follow in that
 * order. Reading and wording the statistics are separate functions, so an interrupted run can add
 * the same line to its own report.
 */
#include "lifecycle/run_report.hpp"

#include <cmath>
#include <vector>

#include "contract/caps.hpp"
#include "contract/layout.hpp"
#include "contract/session/record.hpp"
#include "io/file.hpp"
#include "lifecycle/losses.hpp"
#include "meeting/ended.hpp"
#include "strings/card/sentences.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"

namespace quorvel::lifecycle {

namespace fs = std::filesystem;
namespace say = strings::table::say;
namespace card = strings::card;
using core::contract::session::word;
using strings::Lang;
using strings::table::text_by_id;

namespace {

// A figure whatever its JSON number form.
std::optional<double> number_at(const Json& stats, const char* key) {
  // The file may parse as something other than an object. A missing key and a value that is no
  // number give nothing as well, and the figure is then left out of the sentence.
  if (!stats.is_object()) return std::nullopt;
  auto it = stats.find(key);
  if (it == stats.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

std::optional<Stats> read_stats(const fs::path& meeting_folder) {
  Stats stats{core::contract::layout::session_data(meeting_folder) / "log" / "stats.json", {}};
  auto text = core::io::read_all(stats.path, core::contract::caps::stats);
  // A file that is missing, cannot be read under the size cap or does not parse gives nothing, and
  // the report goes on without statistics.
  if (!text) return std::nullopt;
  auto parsed = core::json::parse(*text);
  if (!parsed) return std::nullopt;
  stats.value = std::move(*parsed);
  return stats;
}

std::string stats_said(Lang lang, const Json& stats, const fs::path& path, bool stopped_early) {
  bool paced = false;
  if (stats.is_object()) {
    auto it = stats.find("paced");
    paced = it != stats.end() && it->is_boolean() && it->get<bool>();
  }
  std::vector<std::string> figures;
  if (!stopped_early) {
    // The file holds processing time per second of audio, so it is inverted: 0.25 is told as 4
    // times real time. Zero or less gives 0 and avoids a division by zero.
    if (auto rtf = number_at(stats, "rtf")) figures.push_back(say::stats_faster_than_real_time(lang, *rtf > 0 ? 1.0 / *rtf : 0.0));
    if (paced)
      if (auto lag = number_at(stats, "caption_lag_median_s")) figures.push_back(say::stats_caption_lag(lang, *lag));
  }
  // Whole figures: the sentence shows no decimals.
  if (auto cpu = number_at(stats, "avg_cpu_pct")) figures.push_back(say::stats_cpu(lang, std::round(*cpu)));
  if (auto rss = number_at(stats, "peak_rss_mb")) figures.push_back(say::stats_memory(lang, std::round(*rss)));
  const std::string prefix =
      stopped_early ? std::string(text_by_id(lang, strings::sentence::stats_not_applicable_prefix)) : std::string();
  // With no usable figure the sentence still says where the file is.
  if (figures.empty()) return say::stats_where(lang, prefix, path.string());
  std::string joined;
  for (const auto& f : figures) {
    if (!joined.empty()) joined += text_by_id(lang, strings::sentence::comma);
    joined += f;
  }
  return say::stats_line(lang, prefix, joined, path.string());
}

void run_report(const Session& meeting, const strings::Cmd& prefix, const State& state, bool stats_wanted,
                const cli::OutputContext& ctx, const core::clock::Clock& clock) {
  const Lang lang = ctx.lang;
  const State completed = state_with_view(meeting, state, clock);
  const std::string path = meeting.dir().string();

  auto meta = meeting.read_meta();
  // Without a readable meta the figures keep their defaults and no stop reason is given.
  Reach figures;
  if (meta) figures = reach_of(meeting_view_of(meeting, *meta, state, clock));
  const auto stop_reason = meta ? meta->stop_reason : std::nullopt;

  // 0 no speech, 1 nothing recognised, 2 normal.
  int kind = 2;
  // Zero recognised is a verdict only when nothing is pending and the run was not cut short. Then
  // 0 utterances give kind 0, and 5 utterances with none recognised give kind 1.
  if (completed.recognised == 0 && completed.pending_transcription.empty() && !figures.stopped_early)
    kind = completed.utterances == 0 ? 0 : 1;

  Json o = Json::object();
  o["session"] = meeting.id();
  o["path"] = path;
  o["state"] = std::string(word(completed.state));
  o["utterances"] = completed.utterances;
  o["recognised"] = completed.recognised;
  o["speakers"] = completed.speakers;
  // This key is present even when the length is unknown, as null, unlike the optional keys below,
  // which are left out.
  o["duration_s"] = completed.duration_s ? Json(*completed.duration_s) : Json(nullptr);
  if (stop_reason) o["stop_reason"] = std::string(word(*stop_reason));
  if (figures.reached) o["reached_s"] = *figures.reached;
  if (figures.stopped_early) o["stopped_early"] = true;
  if (kind == 0) o["no_voice"] = true;

  const double length = figures.duration ? *figures.duration : completed.duration_s.value_or(0);
  std::vector<std::string> sentences;
  // Tested before the kinds, since an early stop also leaves kind at 2 and would otherwise be told
  // as a normal recording.
  if (figures.stopped_early) {
    sentences.push_back(stopped_early_said(lang, prefix, stop_reason, figures.reached, figures.duration));
  } else if (kind == 2) {
    sentences.push_back(card::recorded(lang, completed.recognised, completed.speakers, true, length));
  } else if (kind == 1) {
    sentences.push_back(card::nothing_recognised(lang, completed.utterances, true, length));
  } else {
    sentences.push_back(card::no_speech(lang, true, length));
  }
  for (auto& s : count_notice(lang, meeting)) sentences.push_back(std::move(s));
  for (auto& s : losses_said(lang, meeting, completed)) sentences.push_back(std::move(s));
  sentences.push_back(say::meeting_is_at(lang, path));
  sentences.push_back(minutes_pending_notice(lang, meeting).first);

  if (stats_wanted) {
    if (auto stats = read_stats(meeting.dir())) {
      // The sentence is made before the value is moved into the object; the other way round it
      // would be made from a moved-from value.
      sentences.push_back(stats_said(lang, stats->value, stats->path, figures.stopped_early));
      o["stats"] = std::move(stats->value);
    }
  }
  cli::emit_done(ctx, o, sentences);
}

}  // namespace quorvel::lifecycle
