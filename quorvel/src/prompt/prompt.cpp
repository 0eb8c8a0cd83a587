/*
 * Builds the prompt for one task of a meeting and hands it out in one of three ways: into the
 * --out file, as a JSON field, or raw on standard output. The words of the command line are
 * checked first, then the meeting is found, then the kind of task is settled, and only then is the
 * text rendered. A step that fails returns its failure at once, ahead of any output made here. Two
 * answers carry no prompt, everyone already named and nothing to summarise, and both return before
 * the --out path is looked at.
 */
#include "prompt/prompt.hpp"

#include <cerrno>
#include <cstdio>

#include "contract/session/queries.hpp"
#include "intel/report.hpp"
#include "intelligence/queue.hpp"
#include "intelligence/render.hpp"
#include "intelligence/template.hpp"
#include "library/export_write.hpp"
#include "library/meeting_steps.hpp"
#include "meeting/prompt_task.hpp"
#include "report/failure_reports.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "text/utf8.hpp"

namespace quorvel::prompt {

namespace {

using cli::Json;
namespace fs = std::filesystem;
namespace render = core::intelligence::render;
namespace queue = core::intelligence::queue;
namespace sentence = strings::sentence;
namespace say = strings::table::say;
using strings::table::text_by_id;

// What stands at the --out path and is not a regular file (a FIFO would block
// the write for ever, a device or a folder take what no prompt should).
enum class Taken { folder, dangling_link, other };

// Where the prompt goes: a new name, or a regular file that is replaced whole
// (a link to one replaces the file it names); anything else is refused.
[[nodiscard]]
std::expected<exporting::ExactPath, Taken> out_target(const fs::path& path) {
  // Looks at the name itself and does not follow a link, so that a link can be told from the file
  // it leads to.
  std::error_code ec;
  const auto here = fs::symlink_status(path, ec);
  // A status that cannot be read counts as a new name too, which leaves the error to the write.
  if (ec || !fs::exists(here)) return exporting::ExactPath{path, false};
  if (fs::is_regular_file(here)) return exporting::ExactPath{path, true};
  // This second look follows links. For anything but a link it sees the same thing as the first.
  const auto named = fs::status(path, ec);
  if (fs::is_symlink(here) && fs::is_regular_file(named)) {
    // The write gets the resolved path, so the link itself stays and its target is replaced. When
    // resolving fails, the checks below fall through to `Taken::other`.
    auto resolved = fs::canonical(path, ec);
    if (!ec) return exporting::ExactPath{resolved, true};
  }
  // Tested on the followed status, so a link to a folder is refused as a folder.
  if (fs::is_directory(named)) return std::unexpected(Taken::folder);
  if (fs::is_symlink(here) && !fs::exists(named)) return std::unexpected(Taken::dangling_link);
  return std::unexpected(Taken::other);
}

// The prompt staged whole beside `path` and only then moved into place, so a
// write that fails (a full disk) leaves the file that was there as it was.
[[nodiscard]]
std::expected<void, core::io::Error> write_out(const exporting::ExactPath& target, const std::string& text) {
  // The error of `write_made` wraps an io error; only that inner one goes on to the caller.
  if (auto wrote = exporting::write_made(target, exporting::Made{text}, std::nullopt); !wrote)
    return std::unexpected(std::move(wrote.error().error));
  return {};
}

// The sentence tells three cases apart, while the io error knows two: a folder gives EISDIR, a
// dangling link and anything else share "not a regular file".
cli::Failure refused_out(strings::Lang lang, const fs::path& path, Taken taken) {
  const auto err = taken == Taken::folder ? core::io::Error::os(EISDIR, path.string())
                                          : core::io::Error::make(core::io::Kind::unsupported, "not a regular file");
  const std::string which = path.string();
  const std::string said = taken == Taken::folder          ? say::name_taken_by_folder(lang, which)
                           : taken == Taken::dangling_link ? say::name_taken_by_dangling_link(lang, which)
                                                           : say::name_taken_by_file(lang, which);
  return cli::cannot_write(which, said).with_io(err);
}

}  // namespace

// Unreadable speakers or transcript count as unnamed, so `cmd_prompt` goes on to render instead of
// claiming that everyone has a name.
bool unnamed_speakers(const core::contract::session::Session& meeting) {
  auto speakers = meeting.read_speakers();
  auto lines = meeting.transcript_view();
  if (!speakers || !lines) return true;
  return core::contract::session::unnamed_in(speakers->speakers, core::contract::session::heard_in(*lines)) > 0;
}

cli::Ended cmd_prompt(const cli::LibraryOption& library, const PromptArgs& args, const cli::OutputContext& ctx) {
  auto kind = task_kind(args.task);
  if (!kind) return std::unexpected(bad_task(args.task, ctx.lang));
  auto range = range_option(*kind, args.range, ctx.lang);
  if (!range) return std::unexpected(std::move(range.error()));
  auto found = cli::library_and_meeting(library, args.session, ctx.lang);
  if (!found) return std::unexpected(std::move(found.error()));
  auto lang = cli::lang_option(args.lang, found->config, ctx.lang);
  if (!lang) return std::unexpected(std::move(lang.error()));
  const std::string main_lang(strings::of_setting(found->config.default_lang).code());
  const auto& meeting = found->meeting;

  if (*kind == Kind::minutes) {
    // "minutes" is only the request: the job is picked from the wanted language, the library's
    // main language and what is already written. Everything below uses the settled kind, so the
    // "task" in the answer is that kind's word and need not be the one typed.
    auto settled = queue::minutes_job(*lang, main_lang, queue::written_of(meeting.dir()));
    if (!settled) return std::unexpected(intel::no_minutes(meeting, found->prefix, ctx.lang));
    kind = *settled;
  }
  if (*kind == Kind::names && !unnamed_speakers(meeting)) {
    const Json done{{"task", "names"}, {"lang", *lang}, {"chars", 0}, {"empty", true}};
    const std::string said(text_by_id(ctx.lang, sentence::everyone_named));
    return cli::emit_done(ctx, done, std::span(&said, 1));
  }
  auto prompts = core::intelligence::template_::prompts_for(*kind);
  if (!prompts) return std::unexpected(intel::prompts_missing(ctx.lang, prompts.error()));
  auto rendered =
      render::render(meeting, found->library, *prompts, render::Job{*range, std::string(*lang), main_lang, *kind});
  if (!rendered) {
    const intel::Failing failing{meeting, found->prefix, intel::Who{intel::Who::Local{}}};
    return std::unexpected(intel::render_failure(rendered.error(), failing, ctx.lang));
  }

  // "chars" counts code points, not bytes: a prompt of three Chinese characters is nine bytes in
  // UTF-8 and gives 3.
  Json done{{"task", task_word(*kind)},
            {"lang", *lang},
            {"chars", core::text::utf8::code_points(rendered->prompt).size()}};
  // Taken from the rendering and not from the option.
  if (rendered->range) done["range"] = Range::token(*rendered->range);
  if (rendered->empty) {
    done["empty"] = true;
    const std::string said(text_by_id(ctx.lang, sentence::summary_nobody_spoke));
    return cli::emit_done(ctx, done, std::span(&said, 1));
  }
  // --out is tested before --json, so with both the JSON answer holds the path and the count but
  // not the text.
  if (args.out) {
    auto target = out_target(*args.out);
    if (!target) return std::unexpected(refused_out(ctx.lang, *args.out, target.error()));
    if (auto wrote = write_out(*target, rendered->prompt); !wrote)
      return std::unexpected(cli::cannot_write(ctx.lang, *args.out, wrote.error()));
    done["out"] = args.out->string();
    const std::string said = say::prompt_written(ctx.lang, args.out->string());
    return cli::emit_done(ctx, done, std::span(&said, 1));
  }
  if (ctx.json) {
    done["prompt"] = rendered->prompt;
    return cli::emit_done(ctx, done, {});
  }
  // The prompt exactly as rendered, --quiet or not; a closed output is the reader's choice.
  std::fwrite(rendered->prompt.data(), 1, rendered->prompt.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace quorvel::prompt
