#include "library/person_forget.hpp"

#include "contract/gate.hpp"
#include "pipeline/enroll.hpp"

namespace quorvel::people {

namespace fs = std::filesystem;
namespace session = core::contract::session;

std::expected<void, core::io::Error> remove_person_folder(const fs::path& folder) {
  auto r = core::contract::gate::remove_dir_all(folder);
  if (!r && r.error().kind() == core::io::Kind::not_found) return {};
  return r;
}

std::optional<ForgetFailed> forget_steps(const session::VoiceprintsFile& file, const session::PendingForget& change) {
  // The folder goes first: whatever a kill leaves, the record still names the
  // person, and no recomputation meanwhile finds clips without their entry.
  const fs::path folder = core::pipeline::enroll::person_dir(file.library(), change.name);
  if (auto r = remove_person_folder(folder); !r) return ForgetFailed{folder, r.error()};
  const fs::path store_path = session::Voiceprints::path(file.library());
  auto store = file.read();
  if (!store) return ForgetFailed{store_path, store.error()};
  if (*store && (*store)->people.erase(change.name) > 0)
    if (auto w = file.write(**store); !w) return ForgetFailed{store_path, w.error()};
  return std::nullopt;
}

}  // namespace quorvel::people
