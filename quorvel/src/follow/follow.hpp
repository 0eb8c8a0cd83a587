#pragma once
// Following a meeting live: every transcribed sentence printed once as it
// appears, each summary as a block, and how the meeting ended once it is
// over. A reader of view.jsonl only: it never talks to the recorder, so
// Ctrl-C stops the showing and leaves the recording running.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "contract/session/session.hpp"
#include "follow/tail.hpp"
#include "report/output.hpp"
#include "strings/cmd.hpp"

namespace quorvel::follow {

// Prints one follow's batches; lines and summaries once each, never rewritten.
class Screen {
 public:
  Screen(bool json, strings::Lang lang, bool summaries_only) : json_(json), lang_(lang), summaries_only_(summaries_only) {}

  void show(const std::vector<Op>& batch, const std::optional<std::string>& state);
  // The closing sentences: that lines were revised, then the caller's closing line.
  void finish(const Applied& applied, const std::function<std::optional<std::string>()>& closing);

  bool last_was_block() const { return last_was_block_; }

 private:
  bool print_new(const std::string& key, const std::string& text, bool block);

  bool json_;
  strings::Lang lang_;
  bool summaries_only_;
  bool finishing_ = false;
  bool summary_changed_ = false;
  bool last_was_block_ = true;
  std::optional<double> watermark_;
  std::map<std::string, std::string> printed_;
  std::vector<std::string> printed_lines_;
  std::string out_;
};

// "[clock] name  text" of one show operation.
std::string line_of(strings::Lang lang, const Op& op);

// The view's word, with transcribing taken as finalizing once state.json says so.
std::optional<std::string> state_now(const core::contract::session::Session& meeting,
                                     const std::optional<std::string>& word);

// 0. `gone`: the meeting can make no more progress; `closing`: how it ended.
// Ctrl-C ends only the following: a recording goes on, and the sentence says
// how to stop it.
int follow(const core::contract::session::Session& meeting, const strings::Cmd& prefix, bool summaries_only,
           const cli::OutputContext& ctx, const std::function<std::optional<std::string>()>& closing,
           const std::function<bool()>& gone);

}  // namespace quorvel::follow
