/*
 * Finds where the microphone and system audio permissions stand, by reading or by asking through
 * `spawn`, and turns them into JSON rows with one sentence per track. Reading and asking share one
 * shape: all standings are gathered first, the sound server question is settled once from them,
 * and only then are rows and sentences built. The tone check has two roles: one checks the
 * permission, starts a checking process and relays its JSON line, while the other does the check
 * itself and writes such a line.
 */
#include "cli/manage/permissions.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "capture.hpp"
#include "capture/pulse/permission.hpp"
#include "report/failure_reports.hpp"
#include "report/signals.hpp"
#include "run/scratch.hpp"
#include "spawn/probe.hpp"
#include "strings/say.hpp"
#include "strings/sentence.hpp"
#include "strings/sound_settings.hpp"
#include "strings/table.hpp"
#include "text/white_space.hpp"

namespace quorvel::cli::manage {

namespace {

namespace say = strings::table::say;
namespace sentence = strings::sentence;
using core::capture::Standing;
using core::capture::Which;
using strings::table::text_by_id;

// This order is the order of asking, of the JSON rows and of the sentences; each `standings` array
// is indexed in step with it.
constexpr std::array<Which, 2> tracks{Which::mic, Which::system};

std::string_view track_name(strings::Lang lang, Which track) {
  return text_by_id(lang, track == Which::mic ? sentence::permission_microphone : sentence::permission_system_audio);
}

std::string_view settings_command(Which track) {
  return strings::sound_settings_command(track == Which::mic ? strings::SoundTrack::mic : strings::SoundTrack::system);
}

// Both words come from the capture code without a language, so the JSON stays the same whichever
// language the sentences use.
Json row(Which track, Standing standing) {
  Json r = Json::object();
  r["which"] = std::string(core::capture::word(track));
  r["why"] = std::string(core::capture::word(standing));
  return r;
}

// `no_server`: no sound server answers, which is then why nothing can be
// checked; a server that answers has no device for the track. Asking shows
// nothing on this platform, so an answer asked for is worded as one read.
std::string sentence_for(strings::Lang lang, Which track, Standing standing, bool no_server) {
  const std::string name(track_name(lang, track));
  // Settled before the switch, which sees the standing alone. With a server answering,
  // `cannot_check` leaves the switch for the last return, which names the settings command
  // instead.
  if (standing == Standing::cannot_check && no_server) return no_sound_server_sentence(lang, track);
  switch (standing) {
    case Standing::granted:
      return say::permission_granted(lang, name);
    case Standing::denied:
      return say::permission_denied_check(lang, name, std::string(settings_command(track)));
    case Standing::not_asked:
      return say::permission_not_asked(lang, name);
    case Standing::cannot_check:
      break;
  }
  return say::permission_cannot_check(lang, name, std::string(settings_command(track)));
}

int print(const setup::CommandOutcome& outcome, const OutputContext& ctx) {
  return emit_done(ctx, outcome.fields, outcome.sentences);
}

}  // namespace

// Asked only once a standing could not be read, so that a server that answers
// costs nothing; a replay stands in for the server and answers for it.
bool no_sound_server(std::span<const Standing> standings) {
  const bool unread = std::any_of(standings.begin(), standings.end(), [](Standing s) { return s == Standing::cannot_check; });
  return unread && !core::capture::replaying() && !core::capture::pulse::permission::server_answers();
}

std::string no_sound_server_sentence(strings::Lang lang, Which track) {
  return say::permission_no_sound_server(lang, std::string(track_name(lang, track)));
}

setup::CommandOutcome permissions_status(const OutputContext& ctx) {
  setup::CommandOutcome outcome;
  Json rows = Json::array();
  std::array<Standing, tracks.size()> standings{};
  for (std::size_t i = 0; i < tracks.size(); ++i) standings[i] = spawn::standing(tracks[i]);
  const bool no_server = no_sound_server(standings);
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    rows.push_back(row(tracks[i], standings[i]));
    outcome.sentences.push_back(sentence_for(ctx.lang, tracks[i], standings[i], no_server));
  }
  outcome.fields["permissions"] = std::move(rows);
  return outcome;
}

Ended cmd_permissions(const commands::Permissions& command, const OutputContext& ctx) {
  // A bare `permissions` only reads; an action of any kind goes on to asking.
  if (!command.action) return print(permissions_status(ctx), ctx);
  auto asked = cmd_permissions_ask(ctx.lang);
  if (!asked) return std::unexpected(std::move(asked.error()));
  return print(*asked, ctx);
}

std::optional<setup::CommandOutcome> ask_permissions(strings::Lang lang) {
  setup::CommandOutcome outcome;
  Json rows = Json::array();
  std::array<Standing, tracks.size()> standings{};
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    // The callback lets the wait notice Ctrl-C, which relies on `catch_interrupts` having run
    // first, as `cmd_permissions_ask` does.
    const int answer = spawn::ask(tracks[i], [] { return interrupted(); });
    // 4 means the wait was stopped. It ends the whole request, so an answer already given for the
    // microphone is dropped too.
    if (answer == 4) return std::nullopt;
    // Answers 0 to 3 are cast straight to `Standing`, so its numeric values must keep matching
    // them. Any other number, such as -1 or 5, is no answer, and the standing is read instead.
    const bool asked = answer >= 0 && answer <= 3;
    standings[i] = asked ? static_cast<Standing>(answer) : spawn::standing(tracks[i]);
  }
  const bool no_server = no_sound_server(standings);
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    rows.push_back(row(tracks[i], standings[i]));
    outcome.sentences.push_back(sentence_for(lang, tracks[i], standings[i], no_server));
  }
  outcome.fields["permissions"] = std::move(rows);
  return outcome;
}

std::expected<setup::CommandOutcome, Failure> cmd_permissions_ask(strings::Lang lang) {
  catch_interrupts();
  auto asked = ask_permissions(lang);
  if (asked) return std::move(*asked);
  return std::unexpected(stopped_by_user(text_by_id(lang, strings::sentence::permissions_wait_stopped)));
}

namespace {

void answer_line(const Json& object) {
  write_stdout(object.dump() + "\n");
}

}  // namespace

Ended cmd_hear_tone(bool here) {
  if (!here) {
    // Without a granted standing no checking process is started; the line then holds only `why`.
    const Standing standing = spawn::standing(Which::system);
    if (standing != Standing::granted) {
      answer_line(Json{{"why", std::string(core::capture::word(standing))}});
      return code_of(Exit::permission);
    }
    const auto said = spawn::hear_tone(std::chrono::seconds(15));
    if (said) {
      // Parsing with exceptions off makes malformed output a discarded value, which falls through
      // to the fallback line below instead of throwing.
      auto parsed = Json::parse(core::text::trim_white_space(*said), nullptr, false);
      if (!parsed.is_discarded() && parsed.is_object()) {
        answer_line(parsed);
        // Success hangs on the key being present, not on its value: a line with `heard` exits as
        // done, one with `error` in its place as failed.
        return code_of(parsed.contains("heard") ? Exit::done : Exit::failed);
      }
    }
    // Reached when nothing came back or when it was not a JSON object, so the caller still gets
    // one line to read.
    Json silent = Json::object();
    silent["why"] = "granted";
    silent["error"] = "the checking process said nothing";
    answer_line(silent);
    return code_of(Exit::failed);
  }
  Json out = Json::object();
  // Written without a check here, because the other role starts this one only after reading
  // `granted`.
  out["why"] = "granted";
  {
    // The block ends the scratch folder's lifetime before the answer is written.
    const run::Scratch scratch("hear-tone");
    const auto heard = core::capture::hear_a_tone(scratch.path());
    if (heard) {
      out["played"] = 0.001;
      out["heard"] = *heard;
    } else {
      out["error"] = heard.error().message();
    }
  }
  answer_line(out);
  // Zero even when the line holds `error`; the relaying role judges by the keys.
  return 0;
}

}  // namespace quorvel::cli::manage
