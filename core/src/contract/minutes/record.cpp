/*
 * Turns minutes records into JSON and back, and stores them as one file per language. Writing goes
 * from the to_json methods through file_text to one atomic write; parse takes a text back through
 * Minutes::from_json. Each from_json returns at the first field that fails, so a caller gets a
 * complete record or an error, never a half-filled one. The key names stand in both to_json and
 * from_json and have to change together.
 */
#include "contract/minutes/record.hpp"

#include "contract/atomic.hpp"
#include "contract/caps.hpp"

namespace core::contract::minutes {

using session::Object;
using session::Writer;

namespace {

// Owner and due: null stands for "the meeting did not say".
Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// An unset agent or model leaves its key out, unlike the owner and due of NextStep, which are
// written as null.
Json Generator::to_json() const {
  return Writer().always("mode", mode).when_present("agent", agent).when_present("model", model).done();
}

Parsed<Generator> Generator::from_json(const Json& v) {
  auto o = Object::of(v, "Generator");
  if (!o) return std::unexpected(o.error());
  Generator g;
  auto mode = o->required<session::GeneratedBy>("mode");
  if (!mode) return std::unexpected(mode.error());
  g.mode = *mode;
  auto agent = o->optional<std::string>("agent");
  if (!agent) return std::unexpected(agent.error());
  g.agent = std::move(*agent);
  auto model = o->optional<std::string>("model");
  if (!model) return std::unexpected(model.error());
  g.model = std::move(*model);
  return g;
}

Json Recap::to_json() const { return Writer().always("text", text).always("refs", refs).done(); }

Parsed<Recap> Recap::from_json(const Json& v) {
  auto o = Object::of(v, "Recap");
  if (!o) return std::unexpected(o.error());
  Recap r;
  auto text = o->required<std::string>("text");
  if (!text) return std::unexpected(text.error());
  r.text = std::move(*text);
  auto refs = o->required<std::vector<std::string>>("refs");
  if (!refs) return std::unexpected(refs.error());
  r.refs = std::move(*refs);
  return r;
}

Json NextStep::to_json() const {
  return Writer()
      .always("todo", todo)
      .always("owner", text_or_null(owner))
      .when_present("owner_note", owner_note)
      .always("due", text_or_null(due))
      .when_present("due_note", due_note)
      .always("refs", refs)
      .done();
}

Parsed<NextStep> NextStep::from_json(const Json& v) {
  auto o = Object::of(v, "NextStep");
  if (!o) return std::unexpected(o.error());
  NextStep s;
  auto todo = o->required<std::string>("todo");
  if (!todo) return std::unexpected(todo.error());
  s.todo = std::move(*todo);
  // The four fields share one type, so one loop pairs each key with the address of its member in
  // s. The pairs must all have the same type for the braced list to compile; a field of another
  // type needs its own block.
  for (auto [key, field] : {std::pair{"owner", &s.owner}, std::pair{"owner_note", &s.owner_note},
                            std::pair{"due", &s.due}, std::pair{"due_note", &s.due_note}}) {
    auto value = o->optional<std::string>(key);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  auto refs = o->required<std::vector<std::string>>("refs");
  if (!refs) return std::unexpected(refs.error());
  s.refs = std::move(*refs);
  return s;
}

Json Minutes::to_json() const {
  return Writer()
      .always("lang", lang)
      .always("at", at)
      .always("generated_by", generated_by)
      .always("based_on", based_on)
      .always("summary", summary)
      .always("recap", recap)
      .always("next_steps", next_steps)
      .done();
}

// Lang may be any string here, and at is not tested as a time. The limit to zh and en is applied
// in write, so a record that parses can still be refused there.
Parsed<Minutes> Minutes::from_json(const Json& v) {
  auto o = Object::of(v, "Minutes");
  if (!o) return std::unexpected(o.error());
  Minutes m;
  auto lang = o->required<std::string>("lang");
  if (!lang) return std::unexpected(lang.error());
  m.lang = std::move(*lang);
  auto at = o->required<std::string>("at");
  if (!at) return std::unexpected(at.error());
  m.at = std::move(*at);
  auto generated_by = o->required<Generator>("generated_by");
  if (!generated_by) return std::unexpected(generated_by.error());
  m.generated_by = std::move(*generated_by);
  auto based_on = o->required<BasedOn>("based_on");
  if (!based_on) return std::unexpected(based_on.error());
  m.based_on = *based_on;
  auto summary = o->required<std::string>("summary");
  if (!summary) return std::unexpected(summary.error());
  m.summary = std::move(*summary);
  auto recap = o->required<std::vector<Recap>>("recap");
  if (!recap) return std::unexpected(recap.error());
  m.recap = std::move(*recap);
  auto next_steps = o->required<std::vector<NextStep>>("next_steps");
  if (!next_steps) return std::unexpected(next_steps.error());
  m.next_steps = std::move(*next_steps);
  return m;
}

std::string file_text(const Minutes& m) { return session::pretty(m.to_json()) + "\n"; }

Parsed<Minutes> parse(std::string_view text) {
  auto v = session::parse_text(text);
  if (!v) return std::unexpected(v.error());
  return Minutes::from_json(*v);
}

std::expected<std::optional<Minutes>, io::Error> read(const std::filesystem::path& meeting_folder,
                                                      std::string_view lang) {
  auto m = session::read_record<Minutes>(path(meeting_folder, lang), caps::minutes);
  if (!m) {
    // Only a missing file becomes an empty optional. Other failures are passed on, so a damaged
    // file is not taken for a meeting without minutes.
    if (m.error().is(io::Kind::not_found)) return std::optional<Minutes>{};
    return std::unexpected(m.error());
  }
  return std::optional<Minutes>{std::move(*m)};
}

std::expected<void, io::Error> write(const std::filesystem::path& meeting_folder, const Minutes& m) {
  // The language names the file: only the two codes, never a path of the record's choosing.
  if (m.lang != "zh" && m.lang != "en")
    return std::unexpected(
        io::Error::make(io::Kind::invalid_input, fmt::format("minutes language `{}` is not zh or en", m.lang)));
  // The same lang picks the path and goes into the text, so the file's name and its content agree.
  return atomic::write_atomic_str(path(meeting_folder, m.lang), file_text(m));
}

}  // namespace core::contract::minutes
