/*
 * Asks a question with fixed answers and returns the picked number or the reason there is none.
 * With a terminal as input, choose runs on_terminal, a loop in which keys cuts the input buffer
 * into complete keys, these move or confirm the mark, and draw writes the list from lines over the
 * old one. Otherwise numbered prints the list once and asks until a number fits. The drawn count
 * ties each draw to the one before: other output in between would make the cursor go up by the
 * wrong number of rows.
 */
#include "cli/first_run/select.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cli/first_run/screen.hpp"
#include "cli/help_page.hpp"
#include "cli/terminal.hpp"
#include "cli/wrap.hpp"
#include "report/output.hpp"
#include "strings/say.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "text/decimal.hpp"
#include "text/white_space.hpp"

namespace quorvel::cli::first_run::select {

namespace {

namespace say = strings::table::say;
namespace sentence = strings::sentence;
using strings::table::text_by_id;

// A write may take only part of the text, so the loop goes on with what is left; a call broken off
// by a signal is repeated.
void write_err(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // output errors while drawing are ignored
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t terminal_width() { return terminal_columns(STDERR_FILENO).value_or(80); }

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Takes 1 to count: with 3 answers, "0", "4" and "-1" all give nothing, so the caller may subtract
// 1 and index with the result.
std::optional<std::size_t> typed_number(std::string_view text, std::size_t count) {
  if (!text.empty() && text.front() == '-') return std::nullopt;
  const auto n = core::text::decimal_u32(text, true);
  if (!n || *n == 0 || *n > count) return std::nullopt;
  return *n;
}

// A fallback out of range leaves nothing marked, and Return then does nothing until another key
// sets a mark. The guard stands until the function returns, by whichever way.
Picked on_terminal(Input& input, strings::Lang lang, const std::vector<Choice>& answers,
                   std::optional<std::size_t> fallback) {
  const TerminalMode guard(true);
  const std::string footer(text_by_id(lang, sentence::arrows_to_choose));
  std::size_t marked = fallback && *fallback >= 1 && *fallback <= answers.size() ? *fallback : 0;
  std::size_t drawn = 0;
  draw(drawn, lines(lang, answers, marked), footer);
  for (;;) {
    auto got = keys(input.buffer());
    // The end of the input counts only when no complete key is left, so keys typed before it still
    // work. An unfinished escape sequence also gives an empty list and waits here for its
    // remaining bytes.
    if (got.empty()) {
      if (input.ended()) return Why::no_answer;
      if (input.wait()) return Why::interrupted;
      continue;
    }
    std::optional<std::string> shown = footer;
    for (const Key& key : got) {
      // Set back for each key, so the reason an answer is unavailable is drawn only when that
      // Return was the last key of the batch.
      shown = footer;
      switch (key.kind) {
        case KeyKind::up:
          // With nothing marked, up goes to the last answer and down to the first. Both go round:
          // of 3 answers, up from 1 marks 3 and down from 3 marks 1.
          marked = marked == 0 ? answers.size() : (marked == 1 ? answers.size() : marked - 1);
          break;
        case KeyKind::down:
          marked = marked == 0 ? 1 : (marked == answers.size() ? 1 : marked + 1);
          break;
        case KeyKind::digit:
          // Each digit stands alone: with 12 answers, typing 1 and 2 marks answer 1, then answer
          // 2. Answers from 10 on are reached by the arrows.
          if (key.digit >= 1 && static_cast<std::size_t>(key.digit) <= answers.size())
            marked = static_cast<std::size_t>(key.digit);
          break;
        case KeyKind::other:
          break;
        case KeyKind::end:
          return Why::no_answer;
        case KeyKind::enter:
          if (marked == 0) break;
          if (const auto& why = answers[marked - 1].unavailable) {
            shown = *why;
            break;
          }
          // Keys after the confirming Return are dropped with `got`.
          draw(drawn, lines(lang, answers, marked), std::nullopt);
          return marked;
      }
    }
    draw(drawn, lines(lang, answers, marked), shown);
  }
}

Picked numbered(Input& input, strings::Lang lang, const std::vector<Choice>& answers,
                std::optional<std::size_t> fallback) {
  for (const auto& line : lines(lang, answers, 0)) screen::line(line);
  for (;;) {
    screen::prompt(fallback ? say::choose_prompt(lang, *fallback) : std::string(text_by_id(lang, sentence::type_number_prompt)));
    auto read = input.read_line();
    if (const auto* why = std::get_if<Why>(&read)) return *why;
    // Trimmed before the test for empty, so a line of white space takes the fallback too.
    const std::string typed = ascii_digits(core::text::trim_white_space(std::get<std::string>(read)));
    std::optional<std::size_t> picked;
    if (typed.empty() && fallback) picked = *fallback;
    else picked = typed_number(typed, answers.size());
    if (!picked) {
      screen::line(text_by_id(lang, sentence::type_listed_number));
      continue;
    }
    if (const auto& why = answers[*picked - 1].unavailable) {
      screen::line(*why);
      continue;
    }
    return *picked;
  }
}

}  // namespace

std::vector<std::string> lines(strings::Lang lang, const std::vector<Choice>& answers, std::size_t marked) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto& a = answers[i];
    std::string line = a.unavailable && a.tag ? say::choice_unavailable(lang, i + 1, a.label, *a.tag)
                                              : say::choice(lang, i + 1, a.label);
    // The mark takes the place of the line's leading space, so the label stays in its column when
    // the mark moves.
    if (i + 1 == marked) {
      std::string_view rest = line;
      if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      line = "\x1b[36m\u276f" + std::string(rest) + "\x1b[0m";
    }
    out.push_back(std::move(line));
    for (const auto& d : a.lines) out.push_back("     " + d);
  }
  return out;
}

// Rounds up: at width 80, 80 columns take (80 + 79) / 80 = 1 row and 81 take 2. An empty line
// still takes one row, as draw ends it with a line end.
std::size_t rows_of(std::string_view line, std::size_t width) {
  // Escape sequences take no room: ESC up to and including the next letter.
  std::string visible;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b') {
      while (i < line.size() && !ascii_letter(line[i])) ++i;
      continue;
    }
    visible.push_back(line[i]);
  }
  const std::size_t w = display_width(visible);
  if (width == 0) width = 80;
  return std::max<std::size_t>(1, (w + width - 1) / width);
}

// Goes up by the rows drawn last time, then clears and rewrites line by line. Everything is
// gathered in one string first, so the list is not sent piece by piece.
void draw(std::size_t& drawn, const std::vector<std::string>& text, const std::optional<std::string>& footer) {
  const std::size_t width = terminal_width();
  std::string out;
  if (drawn > 0) out += "\r\x1b[" + std::to_string(drawn) + "A";
  std::size_t rows = 0;
  auto put = [&](const std::string& line) {
    out += "\r\x1b[2K";
    out += line;
    out += "\n";
    // Counted by the terminal's real width, not the wrapping width, because a line left unwrapped
    // may run over several rows and the next draw must go up past them all.
    rows += rows_of(line, width);
  };
  // Wrapped as the other lines of the first run are; a marked answer, short and styled, as it is.
  const std::size_t wrap_at = output_width_of(STDERR_FILENO);
  auto put_wrapped = [&](const std::string& line) {
    if (line.find('\x1b') != std::string::npos) return put(line);
    const std::string wrapped = wrap(line, wrap_at, "");
    for (std::string_view rest = wrapped;;) {
      const std::size_t end = rest.find('\n');
      put(std::string(rest.substr(0, end)));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  };
  for (const auto& line : text) put_wrapped(line);
  if (footer) put_wrapped(*footer);
  // Clears what is left below when the new list is shorter, such as the footer after the answer is
  // confirmed.
  out += "\x1b[J";
  write_err(out);
  drawn = rows;
}

// Bytes that are no known key give other, one for each byte, so a letter of several bytes gives
// several.
std::vector<Key> keys(std::string& buffer) {
  std::vector<Key> out;
  std::size_t at = 0;
  while (at < buffer.size()) {
    const char c = buffer[at];
    if (c == 0x04) {
      out.push_back({KeyKind::end});
      ++at;
    } else if (c == '\n' || c == '\r') {
      out.push_back({KeyKind::enter});
      ++at;
    } else if (c == '\x1b') {
      if (at + 1 >= buffer.size()) break;  // the rest of the sequence comes later
      const char next = buffer[at + 1];
      // Not a sequence: only the ESC is used up, and the byte after it is read as a key of its
      // own.
      if (next != '[' && next != 'O') {
        out.push_back({KeyKind::other});
        ++at;
        continue;
      }
      std::size_t end = at + 2;
      while (end < buffer.size() && buffer[end] != '~' && !ascii_letter(buffer[end])) ++end;
      if (end >= buffer.size()) break;
      // The last byte decides, whatever parameters stand before it: ESC [ A and ESC [ 1 ; 5 A are
      // both up. ESC [ 5 ~ is used up whole as other, so its 5 is not taken for a digit.
      out.push_back({buffer[end] == 'A' ? KeyKind::up : buffer[end] == 'B' ? KeyKind::down : KeyKind::other});
      at = end + 1;
    } else if (c >= '0' && c <= '9') {
      out.push_back({KeyKind::digit, c - '0'});
      ++at;
    } else {
      out.push_back({KeyKind::other});
      ++at;
    }
  }
  buffer.erase(0, at);
  return out;
}

std::string ascii_digits(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // U+FF10..U+FF19 are EF BC 90..99 in UTF-8.
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xEF &&
        static_cast<unsigned char>(text[i + 1]) == 0xBC) {
      const auto third = static_cast<unsigned char>(text[i + 2]);
      if (third >= 0x90 && third <= 0x99) {
        // EF BC 93 gives '0' + 3, which is '3'. The loop's own step passes the first byte and the
        // 2 added here the other two.
        out.push_back(static_cast<char>('0' + (third - 0x90)));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

Picked choose(Input& input, strings::Lang lang, const std::vector<Choice>& answers, std::optional<std::size_t> fallback) {
  return input.tty() ? on_terminal(input, lang, answers, fallback) : numbered(input, lang, answers, fallback);
}

}  // namespace quorvel::cli::first_run::select
