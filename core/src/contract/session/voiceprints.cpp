/*
 * Turns the voiceprint store and its people into JSON and back, and reads, replaces and locks the
 * file that holds them. A caller that only looks people up reads the store and asks `usable` for
 * the vectors that fit its embedder. A caller that edits takes the lock first, then reads and
 * writes through the handle it gets, so that no other holder of the lock can write in between.
 */
#include "contract/session/voiceprints.hpp"

#include "contract/caps.hpp"
#include "contract/gate.hpp"
#include "contract/layout.hpp"

namespace core::contract::session {

Json Person::to_json() const {
  return Writer()
      .always("vector", vector)
      .always("samples", samples)
      .always("enrolled_s", enrolled_s)
      .always("updated_at", updated_at)
      .done();
}

Parsed<Person> Person::from_json(const Json& v) {
  auto o = Object::of(v, "Person");
  if (!o) return std::unexpected(o.error());
  Person p;
  json::Error err;
  bool ok = take(o->required<std::vector<float>>("vector"), p.vector, err) &&
            take(o->required<std::uint32_t>("samples"), p.samples, err) &&
            take(o->required<double>("enrolled_s"), p.enrolled_s, err) &&
            take(o->required<std::string>("updated_at"), p.updated_at, err);
  if (!ok) return std::unexpected(std::move(err));
  return p;
}

Json Voiceprints::to_json() const {
  Json people_json = Json::object();
  for (const auto& [name, person] : people) people_json[name] = person.to_json();
  return Writer()
      .always("impl", impl)
      .always("model", model)
      .always("model_sha256", model_sha256)
      .always("dim", dim)
      .when_true("by_source", by_source)
      .when_present("generation", generation > 0 ? std::optional(generation) : std::nullopt)
      .always("people", people_json)
      .done();
}

Parsed<Voiceprints> Voiceprints::from_json(const Json& v) {
  auto o = Object::of(v, "Voiceprints");
  if (!o) return std::unexpected(o.error());
  Voiceprints s;
  json::Error err;
  std::vector<std::pair<std::string, Person>> people;
  // The chain stops at the first field that fails, so `err` describes that one and the rest are
  // not tried. `by_source` and `generation` may be absent because to_json leaves them out when
  // they are false and 0.
  bool ok = take(o->required<std::string>("impl"), s.impl, err) &&
            take(o->required<std::string>("model"), s.model, err) &&
            take(o->required<std::string>("model_sha256"), s.model_sha256, err) &&
            take(o->required<std::uint32_t>("dim"), s.dim, err) &&
            take(o->or_empty<bool>("by_source"), s.by_source, err) &&
            take(o->or_empty<std::uint64_t>("generation"), s.generation, err) &&
            take(o->required<std::vector<std::pair<std::string, Person>>>("people"), people, err);
  if (!ok) return std::unexpected(std::move(err));
  // Should a name come twice, the later entry wins.
  for (auto& [name, person] : people) s.people.insert_or_assign(std::move(name), std::move(person));
  return s;
}

std::filesystem::path Voiceprints::path(const std::filesystem::path& library) {
  return layout::library_data(library) / "voiceprints.json";
}

std::expected<std::optional<Voiceprints>, io::Error> Voiceprints::read(const std::filesystem::path& library) {
  auto store = read_record<Voiceprints>(path(library), caps::voiceprints);
  if (!store) {
    if (store.error().is(io::Kind::not_found)) return std::optional<Voiceprints>{};
    return std::unexpected(store.error());
  }
  return std::optional<Voiceprints>{std::move(*store)};
}

std::expected<void, io::Error> Voiceprints::write(const std::filesystem::path& library, const Voiceprints& store) {
  return write_whole(path(library), store.to_json());
}

std::expected<VoiceprintsFile, io::Error> Voiceprints::lock(const std::filesystem::path& library) {
  auto data = layout::library_data(library);
  // The store may be the first file of a new data folder.
  if (auto made = gate::create_dir_all(data); !made) return std::unexpected(made.error());
  // The lock has a file of its own because the store may not exist yet and is replaced whole by
  // each write.
  auto held = atomic::FileLock::take(data / "voiceprints.json.lock");
  if (!held) return std::unexpected(held.error());
  return VoiceprintsFile(library, std::move(*held));
}

Voiceprints::Usable Voiceprints::usable(std::string_view model_file, std::string_view sha256,
                                        std::uint32_t dimension) const {
  Usable out;
  if (impl != this_impl || model != model_file || model_sha256 != sha256 || dim != dimension) return out;
  // from_json does not compare a vector's length with `dim`, so it is checked here for each
  // person: asked for dimension 192, a store leaves out someone with 191 values and still returns
  // the others.
  for (const auto& [name, person] : people)
    if (person.vector.size() == dimension) out.emplace_back(name, person.vector);
  // The names and vectors point into `people`, so the result is good only while this store lives
  // and its people stay unchanged.
  return out;
}

}  // namespace core::contract::session
