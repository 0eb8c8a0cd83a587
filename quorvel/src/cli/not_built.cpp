#include "cli/not_built.hpp"

#include "strings/sentence.hpp"

namespace quorvel::cli {

int not_built(const OutputContext& ctx) {
  emit(ctx, not_built_code, std::nullopt, strings::table::text_by_id(ctx.lang, strings::sentence::not_available_yet),
       std::nullopt, false, {}, false);
  return 1;
}

}  // namespace quorvel::cli
