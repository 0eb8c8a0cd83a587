/*
 * Turns a problem description into one zip and posts it, or only shows what would go when the
 * request is not confirmed. cmd_feedback checks the message, the contact and the receiver's
 * address first, then collects diagnostics, packs everything in memory and hands it to post. A 201
 * with a valid reference succeeds, 413 and 429 end without saving, and other outcomes of the call
 * go through not_sent, which tries to keep the report on disk and says why it did not go. The
 * Receiver is read once and serves the preview, the sending and the wording of failures.
 */
#include "feedback/command.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "contract/naming.hpp"
#include "diagnose/command.hpp"
#include "diagnose/saving.hpp"
#include "feedback/post.hpp"
#include "io/zip.hpp"
#include "models/download.hpp"
#include "platform.hpp"
#include "platform/env.hpp"
#include "report/bytes.hpp"
#include "report/failure_reports.hpp"
#include "setup/classes.hpp"
#include "setup/net.hpp"
#include "strings/duration.hpp"
#include "strings/fixed.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "trail/trail.hpp"

#ifndef QUORVEL_FEEDBACK_HOST
// A build may define this macro itself; default_url and the choice between sentences with and
// without a host both follow it.
#define QUORVEL_FEEDBACK_HOST "quorvel.app"
#endif

namespace quorvel::feedback {

namespace fs = std::filesystem;
namespace say = strings::table::say;
namespace sentence = strings::sentence;
using cli::Json;
using core::log::Cause;
using core::log::Value;
using strings::table::text_by_id;

namespace {

constexpr std::string_view default_host = QUORVEL_FEEDBACK_HOST;

// Trimmed of Unicode white space and composed; with its length in characters.
std::pair<std::string, std::size_t> tidied(std::string_view text) {
  std::string out = core::contract::naming::composed(core::text::trim_white_space(text));
  // Counted after trimming and composing, so the limits in cmd_feedback apply to the text as it is
  // sent, in code points and not in bytes.
  const std::size_t n = core::text::utf8::code_points(out).size();
  return {std::move(out), n};
}

std::string read_stdin() {
  std::string all;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) {
      all.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      // A signal interrupted the read before any byte came; stopping here would cut the message
      // short.
      continue;
    } else {
      break;  // the end, or a read error: what was read stays
    }
  }
  // Repaired only once everything is read, because a character of several bytes can be split
  // between two chunks.
  return core::text::utf8::replaced(all);
}

// Reads digits with one optional leading plus: "+120" gives 120, while an empty text, a lone "+",
// a minus sign or an inner space gives nothing.
std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n never wraps: with n at 1844674407370955161 a next digit of 5
    // still fits the 64 bits, and a 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Admits 1 to 64 printable ASCII characters without a backtick. A version that fails is left out
// of the metadata, and the report still goes.
bool admitted_app_version(std::string_view v) {
  return !v.empty() && v.size() <= 64 &&
         std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != '`'; });
}

std::string meta_json(strings::Lang lang, bool has_diagnostics, std::size_t chars,
                      const std::optional<std::string>& contact) {
  Json m = Json::object();
  m["v"] = 1;
  m["core_version"] = QUORVEL_VERSION;
  m["os"] = diagnose::os_word();
  m["arch"] = diagnose::arch_word();
  m["lang"] = lang == strings::Lang::zh ? "zh" : "en";
  m["has_diagnostics"] = has_diagnostics;
  m["message_chars"] = chars;
  if (auto v = diagnose::app_version(); v && admitted_app_version(*v)) m["app_version"] = *v;
  if (contact) m["contact"] = *contact;
  // Compact output; with the replace handler, invalid UTF-8 in a value becomes a replacement
  // character where the default handler would throw.
  return m.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The sentence that says why the report did not go, naming the host it was sent to.
std::string reason(strings::Lang lang, std::string_view why, const Receiver& receiver) {
  const std::string host = host_of(receiver.url);
  // Compares hosts and not whole addresses, so an override that differs only in its path still
  // gets the sentences without a host name.
  const bool plain = host == default_host;
  if (why == "proxy")
    return say::two_sentences(lang,
                              plain ? std::string(text_by_id(lang, sentence::feedback_unreachable_proxy))
                                    : say::feedback_unreachable_proxy_at(lang, host),
                              say::sources_fix_proxy(lang, host));
  if (why == "network")
    return say::two_sentences(lang,
                              plain ? std::string(text_by_id(lang, sentence::feedback_unreachable))
                                    : say::feedback_unreachable_at(lang, host),
                              text_by_id(lang, sentence::feedback_check_internet));
  return say::two_sentences(lang,
                            plain ? std::string(text_by_id(lang, sentence::feedback_service_unavailable))
                                  : say::feedback_service_unavailable_at(lang, host),
                            text_by_id(lang, sentence::feedback_try_later));
}

cli::Failure bad_message(strings::Lang lang, std::string_view which, strings::table::Sentence text) {
  return {.code = "bad_message", .which = which, .sentence = text_by_id(lang, text), .exit = cli::Exit::usage};
}

// Sends nothing and saves no report. The text lines and the JSON are built side by side from the
// same values, so a change to one usually needs the other.
int dry_run(const cli::OutputContext& ctx, const Receiver& receiver, std::size_t chars,
            const std::optional<std::string>& contact, const std::optional<diagnose::Bundle>& bundle) {
  const std::string host = host_of(receiver.url);
  std::vector<std::string> lines;
  lines.push_back(host == default_host ? std::string(text_by_id(ctx.lang, sentence::feedback_would_send))
                                       : say::feedback_would_send_to(ctx.lang, host));
  lines.push_back("  " + (chars == 1 ? say::feedback_message_one(ctx.lang, 1) : say::feedback_message(ctx.lang, chars)));
  if (contact) lines.push_back("  " + say::feedback_contact(ctx.lang, *contact));
  Json would = Json::object();
  would["message_chars"] = chars;
  if (contact) would["contact"] = *contact;
  if (!bundle) {
    lines.push_back("  " + std::string(text_by_id(ctx.lang, sentence::feedback_without_diagnostics)));
  } else {
    const auto items = diagnose::summary_by_kind(bundle->files);
    // The total shown is the sum of the sizes per kind; the size of the finished zip is passed
    // separately to the JSON.
    std::uint64_t total = 0;
    for (const auto& [kind, bytes] : items) total += bytes;
    lines.push_back("  " + say::feedback_diagnostics(ctx.lang, cli::human_bytes(total)));
    for (const auto& [kind, bytes] : items)
      lines.push_back("    " + diagnose::item_said(kind, ctx.lang, cli::human_bytes(bytes)));
    lines.emplace_back(text_by_id(ctx.lang, sentence::diagnostics_never_include));
    would["diagnostics"] = diagnose::items_json(items, bundle->zip.size());
  }
  lines.emplace_back(text_by_id(ctx.lang, sentence::feedback_confirm_to_send));
  Json result = Json::object();
  result["would_send"] = std::move(would);
  return cli::emit_done(ctx, result, lines);
}

}  // namespace

std::string default_url() { return "https://" + std::string(default_host) + "/api/feedback"; }

// Splits the value at the first "#timeout_s=": what stands before it is the address, what follows
// is the limit in seconds. An unset value or invalid UTF-8 gives the default receiver, and a
// number that does not read keeps the 30 seconds.
Receiver receiver_from(const std::optional<std::string>& value) {
  Receiver r{default_url(), std::chrono::seconds(30), false};
  if (!value || !core::text::utf8::valid(*value)) return r;
  std::string_view v(*value);
  constexpr std::string_view marker = "#timeout_s=";
  const auto at = v.find(marker);
  // Without the marker, at is npos and substr takes the whole value. A value that is only
  // "#timeout_s=5" leaves an empty address, which cmd_feedback then refuses.
  r.url = std::string(v.substr(0, at));
  if (at != std::string_view::npos)
    if (auto s = decimal(v.substr(at + marker.size())))
      r.limit = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*s, INT32_MAX)));
  // Decided by the resulting address, so the default address with only a new time limit does not
  // count as overridden.
  r.overridden = r.url != default_url();
  return r;
}

bool safe_address(std::string_view url) {
  if (url.starts_with("https://")) return url.size() > 8;
  return url.starts_with("http://") && setup::endpoint_class(url) == "loopback";
}

std::string host_of(std::string_view url) {
  if (const auto at = url.find("://"); at != std::string_view::npos) url.remove_prefix(at + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return std::string(url);
}

// Accepts only a number of seconds: " 120 " gives 120. The date form that HTTP also allows does
// not parse as a number and gives the fallback, as do a missing header and one with control or
// non-ASCII characters.
std::uint64_t retry_after_s(const std::optional<std::string>& header) {
  constexpr std::uint64_t fallback = 3600;
  if (!header) return fallback;
  const bool printable = std::all_of(header->begin(), header->end(), [](char c) {
    return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7e);
  });
  if (!printable) return fallback;
  return decimal(core::text::trim_white_space(*header)).value_or(fallback);
}

// The alphabet leaves out 0, 1, I, L and O, and lower case is refused as well.
bool is_reference(std::string_view id) {
  static constexpr std::string_view alphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
  return id.size() == 8 &&
         std::all_of(id.begin(), id.end(), [](char c) { return alphabet.find(c) != std::string_view::npos; });
}

cli::Failure not_written(strings::Lang lang, const fs::path& app_data, const core::io::Error& err) {
  cli::Failure f =
      cli::cannot_write(diagnose::diagnostics_dir(app_data).string(), text_by_id(lang, sentence::diagnostics_save_failed))
          .with_io(err);
  // Has the folder set by cannot_write as the failure's subject marked for printing.
  f.print_which = true;
  return f;
}

// Records the cause, sorts it into "proxy", "network" or "server", then tries to save the already
// packed report. The failure carries the same code and exit status whether or not the saving
// works; only the path and its sentence depend on it.
cli::Failure not_sent(strings::Lang lang, const fs::path& app_data, const Receiver& receiver, std::string_view report,
                      const core::clock::Clock& clock, const Cause& cause) {
  trail::caused(cause);
  std::string_view why = "server";
  // The proxy is tested first, so a cause that would also match a network code is told as a proxy
  // problem. A cause that matches neither, such as an unexpected status, keeps "server".
  if (core::models::download::at_the_proxy(cause)) {
    why = "proxy";
  } else {
    for (std::string_view code : {"connect", "dns", "dropped", "tls", "timeout", "io"})
      if (cause.ends_in(code)) {
        why = "network";
        break;
      }
  }
  auto saved = diagnose::save_bundle(app_data, report, diagnose::feedback_prefix, clock);
  trail::field("saved", Value::code(saved ? "true" : "false"));
  const std::string said = reason(lang, why, receiver);
  if (saved) {
    const std::string path = saved->string();
    const std::string text = say::two_sentences(lang, said, say::feedback_not_sent(lang, path));
    return {.code = "unreachable",
            .sentence = text,
            .fields = {{"path", Json(path)}, {"why", Json(why)}},
            .exit = cli::Exit::service};
  }
  // Saving failed too, so no path is named; the user still learns why the report did not go.
  return {.code = "unreachable", .sentence = said, .fields = {{"why", Json(why)}}, .exit = cli::Exit::service};
}

cli::Ended cmd_feedback(const cli::LibraryOption& library, const Request& request, const cli::OutputContext& ctx,
                 const core::clock::Clock& clock, const diagnose::DoctorChecks& checks) {
  const auto [message, chars] = tidied(request.message == "-" ? read_stdin() : request.message);
  if (chars == 0) return std::unexpected(bad_message(ctx.lang, "message", sentence::feedback_description_empty));
  // Exactly 5000 characters still pass.
  if (chars > 5000)
    return std::unexpected(bad_message(ctx.lang, "message", sentence::feedback_description_too_long));
  std::optional<std::string> contact;
  if (request.contact) {
    auto [text, n] = tidied(*request.contact);
    if (n > 200) return std::unexpected(bad_message(ctx.lang, "contact", sentence::feedback_contact_too_long));
    // A contact that is blank after trimming counts as none given and is no error.
    if (n > 0) contact = std::move(text);
  }
  // The address is read before anything is collected: the one shown is the one used.
  const Receiver receiver = receiver_from(core::platform::env_text("QUORVEL_FEEDBACK_URL"));
  if (receiver.overridden && !safe_address(receiver.url))
    return std::unexpected(cli::Failure{.code = "bad_value",
                                        .which = "QUORVEL_FEEDBACK_URL",
                                        .sentence = text_by_id(ctx.lang, sentence::feedback_address_not_safe),
                                        .exit = cli::Exit::usage});

  const fs::path app_data = core::platform::app_data_dir();
  std::optional<diagnose::Bundle> bundle;
  // Collected before the confirm check, so the preview shows the real sizes; a failed collection
  // therefore ends an unconfirmed run too.
  if (!request.no_diagnostics) {
    auto collected = diagnose::collect({library, app_data, ctx.lang, &clock, diagnostics_limit, checks});
    if (!collected) return std::unexpected(not_written(ctx.lang, app_data, collected.error()));
    bundle = std::move(*collected);
  }
  if (!request.confirm) return dry_run(ctx, receiver, chars, contact, bundle);

  const std::string meta = meta_json(ctx.lang, bundle.has_value(), chars, contact);
  std::vector<core::io::zip::Entry> entries{{"meta.json", meta}, {"message.txt", message}};
  if (bundle) entries.push_back({"diagnostics.zip", bundle->zip, true});
  auto report = core::io::zip::in_memory(entries);
  if (!report) return std::unexpected(not_written(ctx.lang, app_data, report.error()));

  trail::field("receiver", Value::code(receiver.overridden ? "override" : "default"));
  // Both prefixes are 16 characters long. These local addresses bypass the environment's proxy,
  // which may be unable to reach this computer.
  const bool direct = receiver.url.substr(0, 16) == "http://127.0.0.1" || receiver.url.substr(0, 16) == "http://localhost";
  const auto started = std::chrono::steady_clock::now();
  auto answer = post({receiver.url, *report, "application/zip", receiver.limit, direct});
  const core::log::Fields extra{{"bytes", Value::bytes(report->size())}};
  // No answer means the call itself failed; an error status from the server is an answer and is
  // handled in the switch below.
  if (!answer) {
    Cause cause = setup::net_cause(receiver.url, answer.error());
    cause.within("feedback");
    setup::log_http("feedback", "post", started, cause, extra);
    return std::unexpected(not_sent(ctx.lang, app_data, receiver, *report, clock, cause));
  }
  setup::log_http("feedback", "post", started, answer->status, extra);

  switch (answer->status) {
    case 201: {
      std::optional<std::string> id;
      // A body cut at the cap is not parsed. Without a valid reference, even a 201 is treated as
      // not sent, so the report is saved and the user is not shown an unchecked id.
      if (!answer->body_over)
        if (auto doc = core::json::parse(answer->body); doc && doc->is_object())
          if (auto it = doc->find("id"); it != doc->end() && it->is_string() && is_reference(it->get<std::string>()))
            id = it->get<std::string>();
      if (!id) {
        Cause cause = Cause::make("bad_answer");
        cause.within("feedback");
        return std::unexpected(not_sent(ctx.lang, app_data, receiver, *report, clock, cause));
      }
      Json result = Json::object();
      result["id"] = *id;
      const std::vector<std::string> lines{say::feedback_sent(ctx.lang, *id)};
      return cli::emit_done(ctx, result, lines);
    }
    // The report is not saved here, and the exit status is that of a usage error, not of a failed
    // service.
    case 413: {
      Cause cause = Cause::make("http");
      cause.http(413).within("feedback");
      trail::caused(cause);
      return std::unexpected(cli::Failure{
          .code = "too_large", .sentence = text_by_id(ctx.lang, sentence::feedback_too_large), .exit = cli::Exit::usage});
    }
    case 429: {
      Cause cause = Cause::make("http");
      cause.http(429).within("feedback");
      trail::caused(cause);
      const std::uint64_t wait = retry_after_s(answer->retry_after);
      // Rounds up to whole minutes, with at least one: 61 seconds gives 2, 0 gives 1. The JSON
      // field keeps the exact seconds.
      const std::uint64_t minutes = std::max<std::uint64_t>(1, wait / 60 + (wait % 60 ? 1 : 0));
      const std::string text =
          say::feedback_too_many(ctx.lang, strings::duration(ctx.lang, static_cast<double>(minutes) * 60.0));
      return std::unexpected(cli::Failure{
          .code = "too_many", .sentence = text, .fields = {{"retry_after_s", Json(wait)}}, .exit = cli::Exit::not_now});
    }
    // Other statuses land here, including 200 and redirects, since only 201 confirms that the
    // report was accepted.
    default: {
      Cause cause = Cause::make("http");
      cause.http(answer->status).within("feedback");
      return std::unexpected(not_sent(ctx.lang, app_data, receiver, *report, clock, cause));
    }
  }
}

}  // namespace quorvel::feedback
