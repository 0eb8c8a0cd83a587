/*
 * Holds the plain data side of an offer: building model lists without repeats, comparing offers,
 * and converting to and from the agent table's own shape.
 */
#include "intelligence/offers/offer.hpp"

#include <algorithm>

namespace core::intelligence::offers {

json::Json Model::to_value() const {
  json::Json v = json::Json::object();
  v["id"] = id;
  if (label) v["label"] = *label;
  return v;
}

void add_model(std::vector<Model>& models, Model model) {
  if (model.id.empty()) return;
  // The comparison is by id alone, so a later entry with a better label does not replace the
  // first.
  if (std::any_of(models.begin(), models.end(), [&](const Model& m) { return m.id == model.id; })) return;
  models.push_back(std::move(model));
}

std::vector<Model> models_of(const std::vector<std::string>& ids) {
  std::vector<Model> out;
  for (const std::string& id : ids) add_model(out, Model{id, std::nullopt});
  return out;
}

bool Offer::operator==(const Offer& o) const {
  return models == o.models && efforts == o.efforts && models_read == o.models_read &&
         efforts_read == o.efforts_read && switches.no_session == o.switches.no_session &&
         switches.no_skills == o.switches.no_skills && switches.allow_web == o.switches.allow_web;
}

// Labels and switches are left out.
agents::Listed Offer::listed() const {
  agents::Listed l;
  for (const Model& m : models) l.models.push_back(m.id);
  l.efforts = efforts;
  l.models_read = models_read;
  l.efforts_read = efforts_read;
  return l;
}

// The two read flags keep their false defaults, and absent efforts stay absent, which means the
// tool takes none.
Offer fallback(const agents::Row& row) {
  agents::Listed table = agents::fallback(row);
  Offer o;
  o.models = models_of(table.models);
  o.efforts = std::move(table.efforts);
  return o;
}

}  // namespace core::intelligence::offers
