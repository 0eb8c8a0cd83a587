/*
 * Turns queue items and their running marks into JSON and back, and decides whether an item is
 * being worked on and which job writes a language's minutes. There are two ways in: from_json
 * returns an error when it refuses, while the quick readers answer only true or false. Both must
 * agree on which fields are required, so a new field belongs in to_json, from_json and the quick
 * reader alike.
 */
#include "contract/session/queue.hpp"

#include <chrono>

#include "clock.hpp"
#include "contract/lock.hpp"
#include "contract/session/quick.hpp"
#include "platform.hpp"

namespace core::contract::session {

// The pid and the time are written always because both readers require them; a field left out when
// unset is read back as unset.
Json Running::to_json() const {
  return Writer()
      .always("pid", pid)
      .always("since", since)
      .when_present("who", who)
      .when_present("part", part)
      .when_present("parts", parts)
      .when_present("eta_s", eta_s)
      .when_present("host", host)
      .when_present("started", started)
      .done();
}

Parsed<Running> Running::from_json(const Json& v) {
  auto o = Object::of(v, "Running");
  if (!o) return std::unexpected(o.error());
  Running r;
  json::Error err;
  // The chain stops at the first field refused, so `err` holds that field's failure and no later
  // field is looked at.
  bool ok = take(o->required<std::uint32_t>("pid"), r.pid, err) &&
            take(o->required<std::string>("since"), r.since, err) &&
            take(o->optional<std::string>("who"), r.who, err) &&
            take(o->optional<std::uint32_t>("part"), r.part, err) &&
            take(o->optional<std::uint32_t>("parts"), r.parts, err) &&
            take(o->optional<std::uint64_t>("eta_s"), r.eta_s, err) &&
            take(o->optional<std::string>("host"), r.host, err) &&
            take(o->optional<std::uint64_t>("started"), r.started, err);
  if (!ok) return std::unexpected(std::move(err));
  return r;
}

Pending Pending::new_(Kind kind, std::string lang, std::optional<std::string> range) {
  Pending p;
  p.kind = kind;
  p.lang = std::move(lang);
  p.range = std::move(range);
  return p;
}

bool Pending::is_running() const {
  if (!running) return false;
  // A pid stored above the signed range would turn into a process group or
  // "every process" for kill(); it names no single live process here.
  auto pid = static_cast<std::int32_t>(running->pid);
  if (pid < 1) return false;
  // A process on another host cannot be looked up by pid, so the age of its mark decides. A time
  // that does not parse counts as not running, and so does a mark exactly expiry_s old. A mark
  // without a host is treated as local.
  if (running->host && *running->host != lock::host_name()) {
    const auto since = clock::parse_rfc3339(running->since);
    if (!since) return false;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock::system().now() - *since).count();
    return age < lock::expiry_s;
  }
  return platform::pid_alive(pid, running->started);
}

// tries is written even at zero, since both readers refuse an item without it.
Json Pending::to_json() const {
  return Writer()
      .always("kind", kind)
      .always("lang", lang)
      .when_present("range", range)
      .always("tries", tries)
      .when_present("last_error", last_error)
      .when_present("last_detail", last_detail)
      .when_present("running", running)
      .when_present("limit_min", limit_min)
      .when_present("who", who)
      .done();
}

Parsed<Pending> Pending::from_json(const Json& v) {
  auto o = Object::of(v, "Pending");
  if (!o) return std::unexpected(o.error());
  Pending p;
  json::Error err;
  bool ok = take(o->required<Kind>("kind"), p.kind, err) &&
            take(o->required<std::string>("lang"), p.lang, err) &&
            take(o->optional<std::string>("range"), p.range, err) &&
            take(o->required<std::uint32_t>("tries"), p.tries, err) &&
            take(o->optional<std::string>("last_error"), p.last_error, err) &&
            take(o->optional<std::string>("last_detail"), p.last_detail, err) &&
            take(o->optional<Running>("running"), p.running, err) &&
            take(o->optional<std::uint32_t>("limit_min"), p.limit_min, err) &&
            take(o->optional<std::string>("who"), p.who, err);
  if (!ok) return std::unexpected(std::move(err));
  return p;
}

// The order of the tests matters. With main language zh and zh minutes written, en gives translate
// even if en minutes exist too. With only en written, en gives minutes and zh gives translate.
// With nothing written, zh gives minutes and en gives nothing, as there is no text to translate
// yet.
std::optional<Kind> minutes_job(std::string_view lang, std::string_view main_lang, const Written& written) {
  if (lang != main_lang && main_lang.size() == 2 && written.has(main_lang)) return Kind::translate;
  if (written.has(lang)) return Kind::minutes;
  if (written.minutes_zh || written.minutes_en) return Kind::translate;
  if (lang == main_lang) return Kind::minutes;
  return std::nullopt;
}

// ---- straight from simdjson (quick.hpp) ----

namespace quick {

// A refusal can leave `r` partly filled, so the caller must drop it then. A null in an optional
// field counts as absent.
bool read(Element e, Running& r) {
  auto o = Object::of(e);
  return o && o->required("pid", r.pid) && o->required("since", r.since) && o->optional("who", r.who) &&
         o->optional("part", r.part) && o->optional("parts", r.parts) && o->optional("eta_s", r.eta_s) &&
         o->optional("host", r.host) && o->optional("started", r.started);
}

// The running mark goes through the reader above, so a malformed mark refuses the whole item.
bool read(Element e, Pending& p) {
  auto o = Object::of(e);
  return o && o->required("kind", p.kind) && o->required("lang", p.lang) && o->optional("range", p.range) &&
         o->required("tries", p.tries) && o->optional("last_error", p.last_error) &&
         o->optional("last_detail", p.last_detail) && o->optional("running", p.running) &&
         o->optional("limit_min", p.limit_min) && o->optional("who", p.who);
}

}  // namespace quick

}  // namespace core::contract::session
