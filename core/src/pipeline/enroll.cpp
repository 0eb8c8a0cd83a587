#include "pipeline/enroll.hpp"

namespace core::pipeline::enroll {

StoreModel store_model_of(const models::roles::ModelSet& models) {
  return {models.speaker.filename().string(), models.speaker_sha256};
}

}  // namespace core::pipeline::enroll
