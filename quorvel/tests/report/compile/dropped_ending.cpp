// Compiled by the build's test of a command body's ending: a call that drops
// the failure it may give must not compile.
#include "report/output.hpp"

namespace {

quorvel::cli::Ended body() { return 0; }

}  // namespace

int main() {
#ifdef DROP_THE_ENDING
  body();
  return 0;
#else
  return body().value_or(1);
#endif
}
