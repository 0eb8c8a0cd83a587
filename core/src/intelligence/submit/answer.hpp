#pragma once
// What the check of an answer works with and gives: the problems of an
// answer at their JSON Pointers, the refusal made of them, the items left out
// of droppable parts, and the accepted answer in typed form.
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contract/minutes/record.hpp"
#include "contract/schema/validator.hpp"
#include "contract/session/enums.hpp"
#include "contract/session/transcript.hpp"
#include "intelligence/glossary.hpp"
#include "json/strict.hpp"

namespace core::intelligence::submit {

using contract::session::Kind;
using contract::session::TranscriptLine;
using json::Json;

enum class RejectionKind {
  unreadable, shape, unknown_sentence, unknown_speaker, bare_speaker, too_long, empty, only_text, twice,
  not_the_same, separator,
};
std::string_view code_of(RejectionKind kind);

// One problem; the first problem of a refusal carries the others in `more`.
struct Rejection {
  std::string pointer;  // a JSON Pointer, "/" for the whole answer, "line:N" for text that is not JSON
  std::vector<Rejection> more;
  std::optional<std::string> detail;
  RejectionKind kind = RejectionKind::shape;

  // The detail, else the kind's code.
  std::string detail_text() const;
  bool operator==(const Rejection&) const = default;
};

enum class DroppedPart { context, glossary, background };
std::string_view code_of(DroppedPart part);

// Why an item was left out: not in the required form, or the answer's notes
// would take the meeting's notes past their bound (context::notes_cap).
enum class DroppedWhy { form, notes_bound };
std::string_view code_of(DroppedWhy why);

// An item, or a whole part, left out of an accepted answer.
struct Dropped {
  std::string pointer;
  DroppedPart part = DroppedPart::context;
  DroppedWhy why = DroppedWhy::form;

  bool whole() const;
  bool operator==(const Dropped&) const = default;
};

// The part of a minutes record the model writes.
struct MinutesBody {
  std::string summary;
  std::vector<contract::minutes::Recap> recap;
  std::vector<contract::minutes::NextStep> next_steps;

  static MinutesBody of(const contract::minutes::Minutes& m);
  // {"summary","recap","next_steps"} in this order.
  Json to_json() const;
  bool operator==(const MinutesBody&) const = default;
};

// What the check must know about the meeting.
struct CheckInput {
  std::vector<TranscriptLine> lines;  // standing lines with words; their ids are the citable sentences
  std::set<std::string> speakers;     // the labels the meeting knows
  std::string lang;
  std::vector<std::string> echo_suspects;
  std::optional<contract::minutes::Minutes> source;  // translations: the minutes translated
  std::optional<std::set<std::string>> folders;      // summaries: the library's meeting folders
};

struct Correction {
  TranscriptLine line;
  std::string text;
};

struct NameGuess {
  std::string speaker;
  std::string name;
  std::vector<std::string> refs;
  bool operator==(const NameGuess&) const = default;
};

namespace checked {
struct Summary {
  std::string text;
  std::vector<contract::session::Background> background;
  std::optional<Json> context;
  std::vector<Dropped> dropped;
};
struct Minutes {
  std::vector<Correction> corrections;
  MinutesBody minutes;
  std::optional<Json> context;
  std::vector<glossary::Term> glossary;
  std::vector<TranscriptLine> echoes;
  std::uint64_t echoes_left_out = 0;
  std::vector<Dropped> dropped;
  std::optional<RejectionKind> corrections_dropped;
};
struct Translate {
  MinutesBody body;
};
struct Names {
  std::vector<NameGuess> guesses;
  std::uint64_t left_out = 0;
};
}  // namespace checked
using Checked = std::variant<checked::Summary, checked::Minutes, checked::Translate, checked::Names>;

// Each CJK ideograph is a word, and so is each run of letters and digits.
std::uint64_t words(std::string_view text);

// A key as a JSON Pointer token and back, as the schema validator writes and reads them.
using contract::schema::validator::pointer_key;
using contract::schema::validator::pointer_token;
// The pointer's first two segments.
std::string item_pointer(std::string_view pointer);
// The order of an answer's values, depth first as the text has them, by which
// problems are placed. It keeps the answer by reference.
class Order {
 public:
  explicit Order(const Json& answer) : answer_(&answer) {}
  // The sort key of each pointer, in one walk of the answer: twice the value's
  // place when it is there; a missing one sorts right after everything inside
  // its nearest parent that is there; "line:" pointers and those without such a
  // parent come first (0).
  std::vector<std::size_t> positions(const std::vector<std::string_view>& pointers) const;

 private:
  const Json* answer_;
};

// Nothing when `main` is empty; else its first problem in answer order, carrying
// the rest of `main` and then `other`, in answer order, at most 19.
std::optional<Rejection> refusal(const Order& order, std::vector<Rejection> main, std::vector<Rejection> other);
// The first part of `parts` that holds the pointer.
std::optional<DroppedPart> part_of(std::string_view pointer, const std::vector<DroppedPart>& parts);
// The problems that lie in `parts`, then the rest, each in its order.
std::pair<std::vector<Rejection>, std::vector<Rejection>> split_parts(std::vector<Rejection> problems,
                                                                      const std::vector<DroppedPart>& parts);
// One entry per faulty item (or whole part) of the droppable parts.
std::vector<Dropped> dropped_parts(const std::vector<DroppedPart>& parts, const std::vector<Rejection>& problems,
                                   const Order& order);

}  // namespace core::intelligence::submit
