/*
 * Turns the flags set by the checks into one exit code and starts the JSON rows they fill in.
 */
#include "cli/manage/doctor/ground.hpp"

namespace quorvel::cli::manage::doctor {

int Flags::exit_code() const {
  // With both model and failure set the result is the model code.
  if (model) return code_of(Exit::model);
  if (library) return code_of(Exit::usage);
  if (permission) return code_of(Exit::permission);
  if (failure) return code_of(Exit::failed);
  return code_of(Exit::done);
}

Json row(std::string_view name, bool ok) {
  Json r = Json::object();
  r["name"] = name;
  r["ok"] = ok;
  return r;
}

void set_diagnose_code(Json& row, std::string_view code) { row["_diagnose"]["code"] = code; }

}  // namespace quorvel::cli::manage::doctor
