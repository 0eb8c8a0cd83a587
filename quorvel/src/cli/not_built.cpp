#include "cli/not_built.hpp"

#include "strings/fixed.hpp"

namespace quorvel::cli {

int not_built(const OutputContext& ctx) {
  emit(ctx, not_built_code, std::nullopt, strings::table::text_by_id(ctx.lang, 0), std::nullopt, false, {}, false);
  return 1;
}

}  // namespace quorvel::cli
