/*
 * Reports a command as not available yet, with a fixed code and sentence, and gives exit code 1.
 */
#include "cli/not_built.hpp"

#include "strings/sentence.hpp"

namespace quorvel::cli {

int not_built(const OutputContext& ctx) {
  emit(ctx, {
                .code = not_built_code,
                .sentence = strings::table::text_by_id(ctx.lang, strings::sentence::not_available_yet),
            });
  return 1;
}

}  // namespace quorvel::cli
