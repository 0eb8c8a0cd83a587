#pragma once
// The field checks the answer shapes share, and the shape checks themselves
// (each in its own source file), all behind submit::check.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "intelligence/submit/answer.hpp"

namespace core::intelligence::submit::fields {

using Problems = std::vector<Rejection>;

Rejection problem(std::string pointer, RejectionKind kind, std::optional<std::string> detail = std::nullopt);

// A problem for every key of the object not among `allowed`: "not part of this answer".
void unknown_keys(const Json& object, std::initializer_list<std::string_view> allowed, const std::string& pointer,
                  Problems& problems);
// The member as a trimmed, non-empty text whose speaker references hold; else its problem.
[[nodiscard]]
std::expected<std::string, Rejection> required_text(const Json& object, std::string_view key,
                                                    const std::string& pointer,
                                                    const std::set<std::string>& speakers);
// The first placeholder label not among `speakers`.
std::optional<std::string> unknown_label(std::string_view text, const std::set<std::string>& speakers);
// An unknown speaker in braces, else known labels written bare.
std::optional<Rejection> speaker_refs(std::string_view text, const std::string& pointer,
                                      const std::set<std::string>& speakers);
// The answer's context member copied (violations of the context schema as problems).
std::optional<Json> check_context(const Json& answer, Problems& problems);
// The context without the members its dropped items name; nothing when dropped whole or left empty.
std::optional<Json> prune_context(std::optional<Json> context, const std::vector<Dropped>& dropped);
// The problem pointer of a schema violation under `prefix`.
std::string violation_pointer(std::string_view prefix, std::string_view location,
                              const std::optional<std::string>& missing, const std::vector<std::string>& unexpected);


// A minutes body: a hard failure (schema problems, no body) or the body and its soft problems.
struct Body {
  std::optional<MinutesBody> body;
  Problems problems;
};
Body check_body(const Json& body, const std::string& prefix, const CheckInput& input);

[[nodiscard]]
std::expected<Checked, Rejection> check_summary(const Json& answer, const Order& order,
                                                const CheckInput& input);
[[nodiscard]]
std::expected<Checked, Rejection> check_names(const Json& answer, const Order& order,
                                              const CheckInput& input);
[[nodiscard]]
std::expected<Checked, Rejection> check_translate(const Json& answer, const Order& order,
                                                  const CheckInput& input);
[[nodiscard]]
std::expected<Checked, Rejection> check_minutes(const Json& answer, const Order& order,
                                                const CheckInput& input, bool second_try);

}  // namespace core::intelligence::submit::fields
