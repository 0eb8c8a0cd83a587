/*
 * Turns utterance and summary records into JSON lines and back, and appends, reads and rewrites
 * the two files that hold them. Writing goes through the one field list of each type, fed to a
 * Writer for a tree or to a LineWriter for text. Reading has two routes: the quick readers at the
 * end either take the whole file or give it up, and the strict reader then decides. Both routes
 * must accept the same lines with the same values, so a new field belongs in the field list, in
 * from_json and in the quick read alike.
 */
#include "contract/session/transcript.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "contract/atomic.hpp"
#include "contract/caps.hpp"
#include "contract/gate.hpp"
#include "contract/session/quick.hpp"
#include "contract/session/session.hpp"
#include "io/fd.hpp"
#include "log/machine.hpp"
#include "text/white_space.hpp"

namespace core::contract::session {

namespace {

// `echo` may be missing, but a null in its place is refused.
Parsed<bool> echo_flag(const Object& o) {
  // Looked up by hand: an absent key gives false, while whatever stands under the key goes to the
  // bool reader, so a null is judged as a value and not as absence.
  auto it = o.object().find("echo");
  if (it == o.object().end()) return false;
  return read_value<bool>(*it);
}

}  // namespace

bool TranscriptLine::has_words() const { return !text::is_blank(text); }

Json TranscriptLine::to_json() const {
  Writer w;
  return fields(w).done();
}

void TranscriptLine::append_line(std::string& out) const {
  LineWriter w(out);
  fields(w).done();
}

Parsed<TranscriptLine> TranscriptLine::from_json(const Json& v) {
  auto o = Object::of(v, "TranscriptLine");
  if (!o) return std::unexpected(o.error());
  TranscriptLine l;
  json::Error err;
  // The chain stops at the first field that fails, so err tells of the first failure in this
  // order. The half-filled record is dropped on the way out.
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
  Writer w;
  return fields(w).done();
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
  Writer w;
  return fields(w).done();
}

void SummaryLine::append_line(std::string& out) const {
  LineWriter w(out);
  fields(w).done();
}

Parsed<SummaryLine> SummaryLine::from_json(const Json& v) {
  auto o = Object::of(v, "SummaryLine");
  if (!o) return std::unexpected(o.error());
  SummaryLine s;
  json::Error err;
  // Only background may be missing: the writer leaves its key out when the list is empty, so
  // absence has to read back as an empty list.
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
  // The text carries no newline here, unlike in rewrite_transcript: append_record_line is handed
  // the bare record.
  std::string text;
  line.append_line(text);
  return append_record_line(transcript_path(), text);
}

std::expected<std::vector<TranscriptLine>, io::Error> Session::read_transcript() const {
  // Straight from simdjson when every line reads as it stands; strictly otherwise.
  if (auto lines = quick::lines<TranscriptLine>(transcript_path(), caps::transcript)) return std::move(*lines);
  // The file is read anew under the same cap, and this second reading is what the caller gets,
  // errors included. The quick reader's refusal is never reported.
  return read_line_records<TranscriptLine>(transcript_path(), caps::transcript);
}

std::expected<void, io::Error> Session::rewrite_transcript(const std::vector<TranscriptLine>& lines) const {
  std::string text;
  // Sized once: a long meeting's transcript is megabytes.
  std::size_t estimate = 0;
  // A guess and not a limit: 160 bytes for the rest of a record plus its three main strings. An id
  // of 7 bytes, a speaker of 2 and a text of 40 count as 209. Escapes and replaced_by are not
  // counted, and the string still grows if they need more.
  for (const auto& line : lines) estimate += 160 + line.id.size() + line.speaker.size() + line.text.size();
  text.reserve(estimate);
  for (const auto& line : lines) {
    line.append_line(text);
    // append_line leaves the newline out, so every record is ended here, the last one too;
    // otherwise the next line would run into it.
    text += '\n';
  }
  // The file then holds these lines and no others, so a line appended after the caller read the
  // transcript would be lost. An empty list leaves an empty text.
  return atomic::write_atomic(transcript_path(), text);
}

std::expected<void, io::Error> Session::ensure_transcript() const {
  // The open is wanted for its effect on the path alone: nothing is written, so lines already
  // there stay, and the descriptor closes on return.
  auto fd = gate::open_append(transcript_path());
  if (!fd) return std::unexpected(fd.error());
  return {};
}

std::expected<void, io::Error> Session::append_summary(const SummaryLine& line) const {
  std::string text;
  line.append_line(text);
  return append_record_line(summaries_path(), text);
}

std::expected<std::vector<SummaryLine>, io::Error> Session::read_summaries() const {
  if (auto lines = quick::lines<SummaryLine>(summaries_path(), caps::summaries)) return std::move(*lines);
  return read_line_records<SummaryLine>(summaries_path(), caps::summaries);
}

// Six digits are a minimum: 1234567 gives "u1234567". Ids therefore sort as text in number order
// only up to 999999, since "u1000000" sorts before "u999999".
std::string line_id(LineOf of, std::uint64_t n) { return fmt::format("{}{:06}", of == LineOf::transcript ? 'u' : 's', n); }

// ---- straight from simdjson (quick.hpp) ----

namespace quick {

// Says only yes or no, with no reason. On false the record may be partly filled, so the caller
// must not use it.
bool read(Element e, TranscriptLine& l) {
  auto o = Object::of(e);
  if (!o) return false;
  if (!(o->required("id", l.id) && o->required("t0", l.t0) && o->required("t1", l.t1) &&
        o->required("track", l.track) && o->required("speaker", l.speaker) && o->required("text", l.text) &&
        o->required("lang", l.lang) && o->required("conf", l.conf) && o->required("src", l.src) &&
        o->required("rev", l.rev) && o->optional("replaced_by", l.replaced_by)))
    return false;
  // `echo` may be missing, but a null in its place is refused.
  auto echo = o->find_raw("echo");
  if (!echo) {
    // Set outright, so that absence ends as false whatever the record held before.
    l.echo = false;
    return true;
  }
  return read(*echo, l.echo);
}

bool read(Element e, Background& b) {
  auto o = Object::of(e);
  return o && o->required("term", b.term) && o->required("text", b.text) && o->optional("source", b.source);
}

// Has to ask for the same fields as SummaryLine::from_json, with background again the one that may
// be missing.
bool read(Element e, SummaryLine& s) {
  auto o = Object::of(e);
  return o && o->required("id", s.id) && o->required("t0", s.t0) && o->required("t1", s.t1) &&
         o->required("lang", s.lang) && o->required("text", s.text) && o->or_empty("background", s.background) &&
         o->required("generated_by", s.generated_by) && o->required("at", s.at);
}

}  // namespace quick

}  // namespace core::contract::session
