#include "models/manifest.hpp"

namespace core::models::manifest {

// Not compiled in yet: an empty text, which does not parse.
const std::string_view BUILTIN_MANIFEST = "";

}  // namespace core::models::manifest
