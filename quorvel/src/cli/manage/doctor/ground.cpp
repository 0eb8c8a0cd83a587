#include "cli/manage/doctor/ground.hpp"

namespace quorvel::cli::manage::doctor {

int Flags::exit_code() const {
  if (model) return 5;
  if (library) return 2;
  if (permission) return 4;
  if (failure) return 1;
  return 0;
}

Json row(std::string_view name, bool ok) {
  Json r = Json::object();
  r["name"] = name;
  r["ok"] = ok;
  return r;
}

void set_diagnose_code(Json& row, std::string_view code) { row["_diagnose"]["code"] = code; }

}  // namespace quorvel::cli::manage::doctor
