/*
 * Runs the export command: it turns one meeting into Markdown notes, subtitles, a Word document or
 * a PDF and answers with the paths written. The order is deliberate: options and meeting state are
 * checked, then the destination, and only then is the meeting read once and rendered in memory.
 * Files are written last, after another look for a deletion and for free space, so a refusal up to
 * that point leaves no output behind. Each step returns either its result or a ready failure,
 * which the command passes on unchanged.
 */
#include "export/command.hpp"

#include <chrono>
#include <future>

#include <fmt/format.h>

#include "contract/caps.hpp"
#include "contract/render/text.hpp"
#include "contract/view/regenerate.hpp"
#include "disk.hpp"
#include "export/docx.hpp"
#include "export/export.hpp"
#include "export/names.hpp"
#include "export/pdf.hpp"
#include "export/vtt.hpp"
#include "io/file.hpp"
#include "library/export_write.hpp"
#include "library/meeting_steps.hpp"
#include "library/sessions.hpp"
#include "log/cause.hpp"
#include "platform/out_of_memory.hpp"
#include "report/failure_reports.hpp"
#include "report/output.hpp"
#include "strings/card/words.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "strings/words.hpp"
#include "text/utf8.hpp"
#include "trail/trail.hpp"

namespace quorvel::exporting {

namespace {

namespace fs = std::filesystem;
namespace say = strings::table::say;
namespace core_export = core::exporting;
using cli::OutputContext;
using core::contract::session::RunState;
using core::contract::session::Session;
using core_export::Format;
using strings::table::text_by_id;

// The CJK family of this system; it covers Latin text as well.
constexpr std::string_view kFamily = "Noto Sans CJK SC";
constexpr std::string_view kDot = " \xC2\xB7 ";  // " · "

// Decides the naming later: a folder gets a fresh name inside it, a new path is used as typed, and
// an existing file is to be replaced.
enum class Kind { into_folder, new_path, replace_file };

struct Target {
  fs::path path;
  Kind kind = Kind::new_path;
};

// Component by component; the folder itself counts as inside.
bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;
    // A path that runs out first is an ancestor and not inside. Comparing whole components also
    // keeps "/data/library2" from counting as inside "/data/library", which a text prefix test
    // would accept.
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Resolves links so that a detour into the library is recognised. A target that does not exist yet
// cannot be resolved itself, so its parent is resolved and the name appended.
std::optional<fs::path> canonical_target(const fs::path& target) {
  std::error_code ec;
  if (fs::exists(target, ec)) {
    auto c = fs::canonical(target, ec);
    if (!ec) return c;
    return std::nullopt;
  }
  auto parent = fs::canonical(target.parent_path(), ec);
  if (ec) return std::nullopt;
  return parent / target.filename();
}

// Too little room for what the export writes into the folder of its main file.
cli::Failure export_disk_low(strings::Lang lang, const fs::path& main_folder, std::uint64_t needed) {
  return cli::disk_low(lang, main_folder, needed, say::export_disk, false);
}

// `why` is a short code for programs reading the answer, while `sentence` is what a person sees. A
// bad destination counts as a usage error.
cli::Failure bad_out(const fs::path& target, std::string_view why, std::string sentence) {
  return {.code = "bad_out",
          .which = target.string(),
          .sentence = std::move(sentence),
          .fields = {{"why", cli::Json(why)}},
          .exit = cli::Exit::usage};
}

// The destination, or why not.
[[nodiscard]]
std::expected<Target, cli::Failure> find_target(const std::optional<fs::path>& out, Format format,
                                                const fs::path& library, strings::Lang lang) {
  std::error_code ec;
  fs::path base = fs::current_path(ec);
  if (ec) base = ".";
  // No destination means the current folder, and a relative one is taken from there.
  fs::path target = !out ? base : out->is_absolute() ? *out : base / *out;

  // The library test comes before the others, so an existing folder or file inside the library is
  // refused as well.
  auto canon = canonical_target(target);
  auto canon_library = fs::canonical(library, ec);
  if (canon && !ec && inside(*canon, canon_library))
    return std::unexpected(
        bad_out(target, "in_library", std::string(text_by_id(lang, strings::sentence::export_inside_library))));
  if (fs::is_directory(target, ec)) return Target{target, Kind::into_folder};
  // The status of the link itself is asked for, so a link whose target is missing counts as
  // something already there and not as a free path.
  if (fs::exists(fs::symlink_status(target, ec))) {
    // Markdown notes are a set of files and cannot replace a single one.
    if (format == Format::md)
      return std::unexpected(bad_out(target, "onto_file", say::export_onto_file(lang, target.string())));
    return Target{target, Kind::replace_file};
  }
  // The parent of a path like "report/" is "report" itself: look at the name's own folder.
  fs::path named = target;
  // For "/home/x/report/" the name is empty, so this steps back to "/home/x/report", whose parent
  // "/home/x" is the folder that has to exist.
  if (!named.has_filename()) named = named.parent_path();
  fs::path parent = named.parent_path();
  if (parent.empty() || parent == named)
    return std::unexpected(bad_out(target, "no_folder", say::export_no_folder(lang, target.string())));
  // Missing parent folders are not created; the failure names the parent, since that is what is
  // missing.
  if (!fs::is_directory(parent, ec))
    return std::unexpected(bad_out(target, "no_folder", say::export_no_folder(lang, parent.string())));
  return Target{target, Kind::new_path};
}

// Whether a delete took the meeting away (to the Trash) meanwhile.
bool deleted(const Session& meeting) {
  std::error_code ec;
  // The meta file stands for the whole meeting: once it is gone, the meeting counts as deleted.
  return !fs::is_regular_file(meeting.meta_path(), ec);
}

// Told as a meeting that is not there, which it no longer is.
cli::Failure meeting_deleted(strings::Lang lang, const Session& meeting) {
  return cli::no_such_session(lang, meeting.id(), strings::Cmd::of(meeting.dir().parent_path()));
}

// The meeting's files could not be read: gone, when a delete took the meeting
// away meanwhile, else unreadable.
cli::Failure unreadable(strings::Lang lang, const Session& meeting, const core::io::Error& err) {
  // A read error can be the result of a deletion, so that is checked before the meeting is called
  // corrupt.
  if (!deleted(meeting)) return cli::package_corrupt(lang, meeting.id(), err);
  cli::Failure gone = meeting_deleted(lang, meeting);
  // The read error is kept as the cause although the message speaks of a missing meeting.
  gone.cause = core::log::Cause::io(err);
  return gone;
}

cli::Failure no_minutes(strings::Lang said_in, const cli::MeetingContext& m, std::string_view lang,
                        std::string_view library_lang) {
  const auto all = m.meeting.all_minutes();
  const std::string id = strings::as_typed(m.meeting.id());
  // Suggests the command that would help. If minutes in the library's language exist, the wanted
  // language has to be named with --lang; otherwise the plain command is suggested.
  const std::string command = all.contains(std::string(library_lang))
                                  ? m.prefix.say(fmt::format("minutes {} --lang {}", id, lang))
                                  : m.prefix.say(fmt::format("minutes {}", id));
  const auto name = lang == "zh" ? strings::sentence::export_chinese : strings::sentence::export_english;
  return {.code = "no_minutes",
          .which = lang,
          .sentence = say::export_no_minutes(said_in, text_by_id(said_in, name), command),
          .exit = cli::Exit::not_now};
}

// What to write: the main content and, for docx and pdf, the summaries document's.
struct Content {
  Made main;
  std::optional<Made> summaries;
};

// Both documents in one run of the engine; on a terminal, a line saying what
// is being made once it has taken over a second.
[[nodiscard]]
std::expected<Content, cli::Failure> render_pdf(const core_export::Documents& docs, const OutputContext& ctx) {
  using namespace std::chrono_literals;
  const std::vector<std::string> families{std::string(kFamily)};
  std::vector<const core_export::Document*> list{&docs.main};
  if (docs.summaries) list.push_back(&*docs.summaries);
  // Rendering runs on its own thread so this one can show progress. The lambda refers to `list`
  // and `families`, which must outlive the job; the future was created after them and waits for
  // the thread when destroyed.
  auto job = std::async(std::launch::async, [&] { return core_export::pdf::render(list, families); });
  cli::Progress progress(ctx);
  const auto started = cli::Progress::Clock::now();
  // Wakes ten times a second. The line appears once and on a terminal alone, so a quick export or
  // redirected output shows nothing.
  while (job.wait_for(100ms) != std::future_status::ready)
    if (progress.terminal() && !progress.shown() && cli::Progress::Clock::now() - started >= 1s)
      cli::progress_line(progress, list.size() > 1 ? say::export_making_pdfs(ctx.lang) : say::export_making_pdf(ctx.lang));
  // The progress line is removed before any result or failure is printed.
  progress.clear();
  auto pdfs = job.get();
  if (!pdfs) {
    const auto& err = pdfs.error();
    // The engine tells memory that ran out in its own words: kept as the detail.
    if (const auto* layout = std::get_if<core_export::pdf::Layout>(&err.value());
        layout && core::platform::memory::says_out_of_memory(layout->message)) {
      cli::Failure oom = cli::out_of_memory(ctx.lang);
      oom.detail = std::string(core::platform::memory::line_saying_it(layout->message));
      return std::unexpected(std::move(oom));
    }
    // A missing font gets its own code and sentence because the user can act on it; other errors
    // share the general one.
    const bool no_font = std::holds_alternative<core_export::pdf::FontMissing>(err.value());
    return std::unexpected(cli::Failure{
        .code = no_font ? "font_missing" : "export_failed",
        .sentence = text_by_id(ctx.lang, no_font ? strings::sentence::export_pdf_font_missing
                                                 : strings::sentence::export_pdf_failed),
        .detail = err.message(),
        .cause = err.cause(),
    });
  }
  Content out;
  // Results come back in the order of `list`: the main document first, then the summaries if there
  // were any.
  out.main.content = std::move(pdfs->front());
  if (pdfs->size() > 1) out.summaries = Made{std::move((*pdfs)[1])};
  return out;
}

// A Word document that could not be made (its zip library would not open):
// nothing is written.
[[nodiscard]]
std::expected<Made, cli::Failure> docx_of(const core_export::Document& document, strings::Lang lang) {
  auto bytes = core_export::docx::render(document, kFamily);
  if (bytes) return Made{std::move(*bytes)};
  return std::unexpected(
      cli::Failure{.code = "export_failed", .sentence = text_by_id(lang, strings::sentence::export_failed)}.with_io(
          bytes.error()));
}

// Everything is built from `view`, the one read of the meeting the export makes.
[[nodiscard]]
std::expected<Content, cli::Failure> build(const cli::MeetingContext& m, const core::contract::view::MeetingView& view,
                                  Format format, std::string_view lang, std::string_view library_lang,
                                  const OutputContext& ctx) {
  const Session& meeting = m.meeting;
  switch (format) {
    case Format::md: {
      // The notes are worded in the library's language, since --lang is refused for this format.
      const auto notes = core::contract::view::notes_of(meeting, view, library_lang);
      Made::Files files;
      for (const auto& note : notes.notes) {
        // The file's own content is preferred, and the text made from the view fills in when the
        // file cannot be read. The name is repaired to valid UTF-8 for the output.
        auto on_disk = core::io::read_all(note.path, core::contract::caps::notes);
        files.emplace_back(core::text::utf8::replaced(note.path.filename().string()),
                           on_disk ? std::move(*on_disk) : note.text);
      }
      return Content{Made{std::move(files)}, std::nullopt};
    }
    case Format::vtt: {
      auto text = core_export::vtt::render(core_export::transcript(meeting, view));
      // Nothing to render means the meeting has no transcript to make subtitles from.
      if (!text) {
        return std::unexpected(cli::Failure{.code = "no_transcript",
                                            .which = meeting.id(),
                                            .sentence = text_by_id(ctx.lang, strings::sentence::export_no_subtitles),
                                            .exit = cli::Exit::not_now});
      }
      return Content{Made{std::move(*text)}, std::nullopt};
    }
    case Format::docx:
    case Format::pdf: {
      auto docs = core_export::documents(meeting, view, library_lang, lang);
      // Word and PDF are built around the minutes, so without minutes in the wanted language there
      // is no document, and the failure says how to make them.
      if (!docs) return std::unexpected(no_minutes(ctx.lang, m, lang, library_lang));
      if (format == Format::pdf) return render_pdf(*docs, ctx);
      auto main = docx_of(docs->main, ctx.lang);
      if (!main) return std::unexpected(main.error());
      Content out{std::move(*main), std::nullopt};
      if (docs->summaries) {
        auto summaries = docx_of(*docs->summaries, ctx.lang);
        // One document failing fails the export: a main document without its summaries is not
        // delivered as a success.
        if (!summaries) return std::unexpected(summaries.error());
        out.summaries = std::move(*summaries);
      }
      return out;
    }
  }
  // Reached only by a value outside the enumerators.
  return std::unexpected(cli::Failure{.code = "export_failed"});
}

fs::path folder_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  // A bare file name has an empty parent, which stands for the current folder.
  return parent.empty() ? fs::path(".") : parent;
}

cli::Failure write_failed(strings::Lang lang, const WriteFailure& failure, const fs::path& main_folder,
                          std::uint64_t needed) {
  using core::io::Kind;
  const auto& err = failure.error;
  // A used-up quota is told like a full disk. The message matches the one from the check made
  // before writing, with the system's error added as the cause.
  if (err.is(Kind::storage_full) || err.is(Kind::quota)) {
    cli::Failure full = export_disk_low(lang, main_folder, needed);
    full.cause = core::log::Cause::io(err);
    return full;
  }
  std::string sentence;
  // The folder existed when the destination was checked, so this covers one removed while the
  // export was being made.
  if (err.is(Kind::not_found))
    sentence = say::export_no_folder(lang, main_folder.string());
  else if (err.is(Kind::permission_denied))
    sentence = say::export_cannot_write(lang, main_folder.string());
  else
    sentence = text_by_id(lang, strings::sentence::export_failed);
  // The failure carries the path that could not be written, while the sentences above speak of the
  // folder.
  cli::Failure f = cli::cannot_write(failure.path.string(), sentence).with_io(err);
  f.print_which = true;
  return f;
}

// What an export wrote, and whether a summaries document went beside the main file.
struct Exported {
  Written written;
  bool with_summaries = false;
};

// The whole export up to its answer, or why not.
[[nodiscard]]
std::expected<Exported, cli::Failure> export_meeting(const cli::LibraryOption& library, const std::string& meeting,
                                                    Format format, const std::optional<std::string>& lang,
                                                    const std::optional<fs::path>& out, const OutputContext& ctx) {
  const strings::Lang said_in = ctx.lang;
  // Refused before the library is opened, because notes and subtitles have no choice of language.
  if (lang && (format == Format::md || format == Format::vtt))
    return std::unexpected(cli::usage("--lang", text_by_id(said_in, strings::sentence::export_lang_only_docx_pdf)));

  auto found = cli::library_and_meeting(library, meeting, said_in);
  if (!found) return std::unexpected(std::move(found.error()));
  cli::MeetingContext& m = *found;
  auto minutes_lang = cli::lang_option(lang, m.config, said_in);
  if (!minutes_lang) return std::unexpected(std::move(minutes_lang.error()));
  // Three languages are in play from here: `said_in` for messages, `minutes_lang` for the minutes
  // wanted, and `library_lang` for the wording of notes and documents.
  const strings::Lang library_words = strings::of_setting(m.config.default_lang);
  const std::string library_lang(library_words.code());
  // The notes and documents are worded in the library's language, timed for now.
  m.meeting.set_view({&strings::card::in_language(library_words),
                      core::contract::render::local_zone(), core::contract::render::Liveness::none});

  // A state that cannot be read does not stop the export here; reading the meeting below decides.
  if (auto state = m.meeting.read_state()) {
    const std::string id = m.meeting.id();
    const std::string stop = m.prefix.say(fmt::format("stop {}", strings::as_typed(id)));
    if (state->state == RunState::recording) return std::unexpected(cli::not_finished(id, say::export_while_recording(said_in, stop)));
    // The state alone decides: whether its recorder is still alive is not export's to judge.
    if (state->state == RunState::finalizing)
      return std::unexpected(
          cli::not_finished(id, std::string(text_by_id(said_in, strings::sentence::export_wait_processing))));
  }

  // Settled before the meeting is read, so a bad destination is reported without waiting for a PDF
  // to be made.
  auto target = find_target(out, format, m.library, said_in);
  if (!target) return std::unexpected(std::move(target.error()));
  // One read serves the content and its name, so a rename meanwhile cannot split them.
  auto view = m.meeting.meeting_view();
  if (!view) return std::unexpected(unreadable(said_in, m.meeting, view.error()));
  auto content = build(m, *view, format, *minutes_lang, library_lang, ctx);
  if (!content) return std::unexpected(std::move(content.error()));
  // A delete during the read leaves only part of the meeting read: nothing is made of it.
  if (deleted(m.meeting)) return std::unexpected(meeting_deleted(said_in, m.meeting));

  Destination main;
  if (target->kind == Kind::into_folder) {
    // Uses the zone given to `set_view` above, so the name follows the same local time as the
    // content.
    const std::string shown = core::contract::render::display_name(view->meta, m.meeting.view().zone);
    // A format without an extension passes none on.
    auto ext = core_export::extension(format);
    main = FreeName{target->path, core_export::names::stem(shown, m.meeting.id()),
                    ext ? std::optional<std::string>(*ext) : std::nullopt};
  } else {
    // The flag is set only if a file was already there when the destination was checked, so
    // `write_made` can tell a replacement from a new file.
    main = ExactPath{target->path, target->kind == Kind::replace_file};
  }
  std::optional<Beside> beside;
  if (content->summaries) {
    // The label follows the language of the minutes and not that of the messages; English steps in
    // when the code is not an exact match.
    const strings::Lang words = strings::Lang::exactly(*minutes_lang).value_or(strings::Lang::en);
    const std::string summaries(text_by_id(words, strings::sentence::notes_summaries));
    // The name is worked out from the main file's final path, which for a folder is known only
    // when a free name has been found. "Standup.docx" gives "Standup", the dot and the word for
    // summaries. The word is captured by value.
    beside = Beside{std::move(*content->summaries), [summaries](const fs::path& main_path) {
                      return fmt::format("{}{}{}", main_path.stem().string(), kDot, summaries);
                    }};
  }

  // The folder the main file goes into.
  const fs::path main_folder = std::holds_alternative<ExactPath>(main) ? folder_of(std::get<ExactPath>(main).path)
                                                                       : std::get<FreeName>(main).folder;
  // The summaries were moved into `beside`, so their size has to be taken from there.
  const std::uint64_t needed = content->main.bytes() + (beside ? beside->made.bytes() : 0);
  // An unknown amount of free space does not block the export. If the disk does fill up, the write
  // fails and `write_failed` tells it in the same way.
  if (auto free = core::disk::free_bytes(main_folder); free && *free < needed)
    return std::unexpected(export_disk_low(said_in, main_folder, needed));

  auto written = write_made(main, content->main, beside);
  if (!written) return std::unexpected(write_failed(said_in, written.error(), main_folder, needed));
  return Exported{std::move(*written), beside.has_value()};
}

}  // namespace

cli::Ended cmd_export(const cli::LibraryOption& library, const std::string& meeting, const std::string& to,
                      const std::optional<std::string>& lang, const std::optional<fs::path>& out,
                      const OutputContext& ctx) {
  const auto format = core_export::parse_format(to);
  if (!format) return std::unexpected(cli::usage(to, text_by_id(ctx.lang, strings::sentence::export_bad_format)));
  // Recorded before the export starts, so a failed run carries the format as well. The parsed word
  // is used and not the user's raw text.
  trail::field("to", core::log::Value::code(core_export::word(*format)));
  auto exported = export_meeting(library, meeting, *format, lang, out, ctx);
  if (!exported) return std::unexpected(std::move(exported.error()));

  const Written& written = exported->written;
  std::vector<std::string> sentences{say::export_done(ctx.lang, written.main.string())};
  // Relies on `write_made` listing the summaries document last.
  if (exported->with_summaries)
    sentences.push_back(say::export_done_summaries(ctx.lang, written.files.back().string()));
  cli::Json files = cli::Json::array();
  for (const auto& f : written.files) files.push_back(f.string());
  // Programs get the main path and the full list of files, while the sentences tell a person the
  // same.
  cli::Json answer = cli::Json::object();
  answer["path"] = written.main.string();
  answer["files"] = std::move(files);
  return cli::emit_done(ctx, answer, sentences);
}

}  // namespace quorvel::exporting
