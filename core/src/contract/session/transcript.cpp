#include "contract/session/transcript.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "contract/atomic.hpp"
#include "contract/gate.hpp"
#include "contract/session/queries.hpp"
#include "contract/session/quick.hpp"
#include "contract/session/session.hpp"
#include "contract/session/standing.hpp"
#include "io/fd.hpp"
#include "log/machine.hpp"

namespace core::contract::session {

namespace {

// `echo` may be missing, but a null in its place is refused.
Parsed<bool> echo_flag(const Object& o) {
  auto it = o.object().find("echo");
  if (it == o.object().end()) return false;
  return read_value<bool>(*it);
}

}  // namespace

bool TranscriptLine::has_words() const { return !is_blank(text); }

Json TranscriptLine::to_json() const {
  return Writer()
      .always("id", id)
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
      .when_true("echo", echo)
      .done();
}

Parsed<TranscriptLine> TranscriptLine::from_json(const Json& v) {
  auto o = Object::of(v, "TranscriptLine");
  if (!o) return std::unexpected(o.error());
  TranscriptLine l;
  json::Error err;
  bool ok = take(o->required<std::string>("id"), l.id, err) && take(o->required<double>("t0"), l.t0, err) &&
            take(o->required<double>("t1"), l.t1, err) && take(o->required<Track>("track"), l.track, err) &&
            take(o->required<std::string>("speaker"), l.speaker, err) &&
            take(o->required<std::string>("text"), l.text, err) &&
            take(o->required<std::string>("lang"), l.lang, err) && take(o->required<double>("conf"), l.conf, err) &&
            take(o->required<Src>("src"), l.src, err) && take(o->required<std::uint32_t>("rev"), l.rev, err) &&
            take(o->optional<std::vector<std::string>>("replaced_by"), l.replaced_by, err) &&
            take(echo_flag(*o), l.echo, err);
  if (!ok) return std::unexpected(std::move(err));
  return l;
}

Json Background::to_json() const {
  return Writer().always("term", term).always("text", text).when_present("source", source).done();
}

Parsed<Background> Background::from_json(const Json& v) {
  auto o = Object::of(v, "Background");
  if (!o) return std::unexpected(o.error());
  Background b;
  json::Error err;
  bool ok = take(o->required<std::string>("term"), b.term, err) &&
            take(o->required<std::string>("text"), b.text, err) &&
            take(o->optional<std::string>("source"), b.source, err);
  if (!ok) return std::unexpected(std::move(err));
  return b;
}

Json SummaryLine::to_json() const {
  return Writer()
      .always("id", id)
      .always("t0", t0)
      .always("t1", t1)
      .always("lang", lang)
      .always("text", text)
      .when_not_empty("background", background)
      .always("generated_by", generated_by)
      .always("at", at)
      .done();
}

Parsed<SummaryLine> SummaryLine::from_json(const Json& v) {
  auto o = Object::of(v, "SummaryLine");
  if (!o) return std::unexpected(o.error());
  SummaryLine s;
  json::Error err;
  bool ok = take(o->required<std::string>("id"), s.id, err) && take(o->required<double>("t0"), s.t0, err) &&
            take(o->required<double>("t1"), s.t1, err) && take(o->required<std::string>("lang"), s.lang, err) &&
            take(o->required<std::string>("text"), s.text, err) &&
            take(o->or_empty<std::vector<Background>>("background"), s.background, err) &&
            take(o->required<GeneratedBy>("generated_by"), s.generated_by, err) &&
            take(o->required<std::string>("at"), s.at, err);
  if (!ok) return std::unexpected(std::move(err));
  return s;
}

// ---- Session ----

std::expected<void, io::Error> Session::append_transcript(const TranscriptLine& line) const {
  return append_record(transcript_path(), line.to_json());
}

std::expected<std::vector<TranscriptLine>, io::Error> Session::read_transcript() const {
  // Straight from simdjson when every line reads as it stands; strictly otherwise.
  if (auto lines = quick::lines<TranscriptLine>(transcript_path())) return std::move(*lines);
  return read_line_records<TranscriptLine>(transcript_path());
}

std::expected<void, io::Error> Session::rewrite_transcript(const std::vector<TranscriptLine>& lines) const {
  std::string text;
  for (const auto& line : lines) {
    text += compact(line.to_json());
    text += '\n';
  }
  return atomic::write_atomic(transcript_path(), text);
}

std::expected<void, io::Error> Session::ensure_transcript() const {
  auto fd = gate::open_append(transcript_path());
  if (!fd) return std::unexpected(fd.error());
  return {};
}

std::expected<std::vector<TranscriptLine>, io::Error> Session::transcript_view() const {
  auto lines = read_transcript();
  if (!lines) return std::unexpected(lines.error());
  return session::transcript_view(std::move(*lines));
}

std::expected<void, io::Error> Session::append_summary(const SummaryLine& line) const {
  return append_record(summaries_path(), line.to_json());
}

std::expected<std::vector<SummaryLine>, io::Error> Session::read_summaries() const {
  if (auto lines = quick::lines<SummaryLine>(summaries_path())) return std::move(*lines);
  return read_line_records<SummaryLine>(summaries_path());
}

}  // namespace core::contract::session
