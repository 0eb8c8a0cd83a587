#pragma once
// The speaker-embedding model that a voiceprint store must belong to.
#include "contract/session/voiceprints.hpp"
#include "models/roles.hpp"

namespace core::pipeline::enroll {

// The embedding model's file name and its SHA-256 in the resolved set.
StoreModel store_model_of(const models::roles::ModelSet& models);

}  // namespace core::pipeline::enroll
