// The setup command: thirteen options, no positionals. The parser relates only
// --move-library to the language and back-end options; every other pairing,
// and every word, is the setup command's to judge.
#include "cli/grammar/table_rows.hpp"

namespace quorvel::cli::table {

namespace {

using namespace commands;

ArgDef named(ArgDef arg, std::string value_name) {
  arg.value_names = {std::move(value_name)};
  return arg;
}

ArgDef blank_ok(ArgDef arg) {
  arg.empty_ok = true;
  return arg;
}

ArgDef path_kind(ArgDef arg) {
  arg.value = ValueKind::path;
  return arg;
}

}  // namespace

void declare_setup(CommandDef& c) {
  c.args = {
      // The same form and kind as the global --library, whose value it shares.
      named(path_kind(option("library")), "path"),
      option("lang"),
      // The back-end options reach the setup command blank too: a blank mode
      // is an unknown mode, any other blank option an absent one.
      blank_ok(option("mode")),
      blank_ok(named(option("agent"), "id")),
      blank_ok(named(option("model"), "model")),
      blank_ok(named(option("effort"), "effort")),
      blank_ok(named(option("endpoint"), "url")),
      named(option("key_env"), "name"),
      flag("test"),
      flag("agree"),
      flag("accept_terms"),
      with(named(path_kind(option("move_library")), "path"),
           [](ArgDef& a) {
             a.conflicts_with = {"lang", "mode", "agent", "model", "effort", "endpoint", "key_env", "test", "agree"};
           }),
      // Needs --move-library: the dependent-option check after parsing says so.
      flag("confirm"),
  };
}

}  // namespace quorvel::cli::table

namespace quorvel::cli {

std::expected<commands::SetupArgs, ParseError> Command::setup_from_arg_matches(const Matches& setup,
                                                                               const Matches& root) {
  table::Reader r(setup);
  commands::SetupArgs args{
      r.opt_path("library"), r.opt_text("lang"),     r.opt_text("mode"),         r.opt_text("agent"),
      r.opt_text("model"),   r.opt_text("effort"),   r.opt_text("endpoint"),     r.opt_text("key_env"),
      r.flag("test"),        r.flag("agree"),        r.flag("accept_terms"),     r.opt_path("move_library"),
      r.flag("confirm")};
  if (!args.library) args.library = table::Reader(root).opt_path("library");
  if (r.error()) return std::unexpected(*r.error());
  return args;
}

}  // namespace quorvel::cli
