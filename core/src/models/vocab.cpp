/*
 * Reads a vocabulary's pieces and scores from protobuf wire data, compares them with a tokens text
 * file, and prints them as text. checked() is the full path: it tests the digest, decodes with
 * pieces(), rejects unusable pieces, and requires token_map() to give the same text for each id.
 * pieces() runs read_fields() twice, once over the outer message and once over each piece inside
 * it. A piece's position in the result is its id, so the order must be kept. list() writes the
 * pieces out, with score_text() formatting the numbers.
 */
#include "models/vocab.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>

#include <unicode/uchar.h>

#include "contract/session/queries.hpp"
#include "io/file.hpp"
#include "models/manifest.hpp"
#include "text/utf8.hpp"

namespace core::models::vocab {

namespace {

// Only the member that belongs to the wire type is filled. `bytes` is a view into the input, which
// must outlive the field.
struct Field {
  std::uint64_t number = 0;
  int wire = 0;
  std::string_view bytes;     // wire type 2
  std::uint32_t fixed32 = 0;  // wire type 5
};

// Seven bits per byte, lowest group first; a set high bit means another byte follows. The bytes AC
// 02 give 44 + (2 << 7) = 300. `at` ends up behind the number. Ten bytes are enough for 64 bits,
// so a longer run is refused.
std::optional<std::uint64_t> varint(std::string_view data, std::size_t& at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (at >= data.size()) return std::nullopt;
    const auto byte = static_cast<std::uint8_t>(data[at++]);
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

std::optional<std::vector<Field>> read_fields(std::string_view data) {
  std::vector<Field> out;
  std::size_t at = 0;
  while (at < data.size()) {
    auto key = varint(data, at);
    if (!key) return std::nullopt;
    Field f;
    // The low three bits of the key are the wire type and the rest is the field number: key 0x0A
    // is field 1 with wire type 2.
    f.number = *key >> 3;
    f.wire = static_cast<int>(*key & 7);
    switch (f.wire) {
      case 0:
        // The value is not kept, but it has to be read to find where the next field starts.
        if (!varint(data, at)) return std::nullopt;
        break;
      case 1:
        if (data.size() - at < 8) return std::nullopt;
        at += 8;
        break;
      case 2: {
        auto length = varint(data, at);
        // `at` never exceeds the size, so the subtraction cannot wrap, whereas at + *length could
        // for a huge length.
        if (!length || *length > data.size() - at) return std::nullopt;
        f.bytes = data.substr(at, static_cast<std::size_t>(*length));
        at += static_cast<std::size_t>(*length);
        break;
      }
      case 5: {
        if (data.size() - at < 4) return std::nullopt;
        std::uint32_t v = 0;
        // Least significant byte first, whatever the host's byte order. The step through uint8_t
        // keeps a byte of 0x80 or more from being sign-extended.
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[at + i])) << (8 * i);
        f.fixed32 = v;
        at += 4;
        break;
      }
      // Other wire types cannot be stepped over here, so the whole message is refused.
      default:
        return std::nullopt;
    }
    out.push_back(f);
  }
  return out;
}

// Uses the Unicode property, which covers more than ASCII, such as the no-break space U+00A0.
bool white(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

bool holds_white_space(std::string_view text) {
  // next_or_replacement() moves `at` past the character it reads, so the loop has no step of its
  // own.
  for (std::size_t at = 0; at < text.size();) {
    if (white(static_cast<UChar32>(text::utf8::next_or_replacement(text, at)))) return true;
  }
  return false;
}

// The tokens file as id -> text: each line split at its last white space, the
// part after it a decimal id (an optional "+" before it).
std::map<std::uint64_t, std::string> token_map(std::string_view text) {
  std::map<std::uint64_t, std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The last white space character and where it starts.
    std::optional<std::size_t> split;
    // Kept because a white space character can take several bytes in UTF-8. For "the 12" split is
    // 3 and split_len is 1, leaving "12" as the number.
    std::size_t split_len = 0;
    for (std::size_t at = 0; at < line.size();) {
      const std::size_t here = at;
      if (white(static_cast<UChar32>(text::utf8::next_or_replacement(line, at)))) {
        split = here;
        split_len = at - here;
      }
    }
    if (!split) continue;
    std::string_view number = line.substr(*split + split_len);
    // from_chars() does not accept a leading plus sign.
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    std::uint64_t id = 0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), id);
    // The whole rest of the line must be the number: lines ending in "12x", in "-1" or in a value
    // too large for 64 bits are skipped.
    if (number.empty() || ec != std::errc() || ptr != number.data() + number.size()) continue;
    // If an id is repeated, the last line wins.
    out[id] = std::string(contract::session::trim_white_space(line.substr(0, *split)));
  }
  return out;
}

}  // namespace

std::optional<Pieces> pieces(std::string_view bytes) {
  auto outer = read_fields(bytes);
  if (!outer) return std::nullopt;
  Pieces out;
  for (const Field& f : *outer) {
    // Other fields of the outer message are passed over; only field 1 holds pieces.
    if (f.number != 1 || f.wire != 2) continue;
    auto inner = read_fields(f.bytes);
    if (!inner) return std::nullopt;
    std::optional<std::string_view> text;
    // A piece without a score keeps 0, whereas one without text makes the whole result fail below.
    float score = 0.0f;
    for (const Field& g : *inner) {
      if (g.number == 1 && g.wire == 2) text = g.bytes;
      // The four bytes are the float's bit pattern: 0x3F800000 gives 1.0.
      if (g.number == 2 && g.wire == 5) score = std::bit_cast<float>(g.fixed32);
    }
    if (!text || !text::utf8::valid(*text)) return std::nullopt;
    out.push_back({std::string(*text), score});
  }
  return out;
}

std::expected<Pieces, VocabError> checked(const std::filesystem::path& model, std::string_view pin,
                                          const std::filesystem::path& tokens) {
  using K = VocabError::Kind;
  // A vocabulary of tens of thousands of pieces: a few megabytes each.
  constexpr std::size_t most = std::size_t{256} << 20;
  auto bytes = io::read_all(model, most);
  if (!bytes) return std::unexpected(VocabError{K::Unreadable, model});
  if (pin != manifest::NOT_PINNED) {
    auto digest = manifest::sha256_file(model);
    if (!digest) return std::unexpected(VocabError{K::Unreadable, model});
    if (*digest != pin) return std::unexpected(VocabError{K::HashMismatch, model});
  }
  auto token_text = io::read_all(tokens, most);
  if (!token_text) return std::unexpected(VocabError{K::Unreadable, tokens});
  auto list = pieces(*bytes);
  if (!list || list->empty()) return std::unexpected(VocabError{K::Malformed, model});
  for (const Piece& p : *list) {
    // White space inside a piece would clash with the tokens file, which is split at it, and with
    // the tab and newline list() writes. Refusing infinities and NaN also meets what score_text()
    // needs.
    if (p.text.empty() || holds_white_space(p.text) || !std::isfinite(p.score)) {
      return std::unexpected(VocabError{K::Malformed, model});
    }
  }
  auto ids = token_map(*token_text);
  // Equal counts, together with the loop finding each id from 0 to size - 1, prove that the tokens
  // file has no further ids.
  if (ids.size() != list->size()) return std::unexpected(VocabError{K::Mismatch, model});
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto it = ids.find(i);
    if (it == ids.end() || it->second != (*list)[i].text) return std::unexpected(VocabError{K::Mismatch, model});
  }
  return std::move(*list);
}

// Needs a finite value: the text for infinity or NaN has no exponent to split at. Zero is handled
// first, because comparing with 0 cannot tell its sign.
std::string score_text(double value) {
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form: "d.ddde±XX".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars() would stop at the plus sign and leave the exponent at 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int n = static_cast<int>(digits.size());
  std::string out = value < 0 ? "-" : "";
  // Plain notation in three shapes. 0.001 has digits "1" and exponent -3, giving "0." + "00" +
  // "1"; 12.5 has "125" and 1, giving "12" + "." + "5"; 300 has "3" and 2, giving "3" + "00" +
  // ".0".
  if (exponent >= -4 && exponent <= 15) {
    if (exponent < 0) {
      out += "0.";
      out += std::string(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (exponent + 1 < n) {
      out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(exponent + 1));
    } else {
      out += digits;
      out += std::string(static_cast<std::size_t>(exponent + 1 - n), '0');
      out += ".0";
    }
    return out;
  }
  // Outside that range the exponent form stays, with a sign and at least two digits: 0.00001
  // becomes "1e-05" and 10 to the 16th "1e+16".
  out += digits.substr(0, 1);
  if (n > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
  return out;
}

std::string list(const Pieces& pieces) {
  std::string out;
  for (const Piece& p : pieces) {
    out += p.text;
    out += '\t';
    // The float is widened first, so the digits are those of the double: a score of 0.1f prints as
    // 0.10000000149011612.
    out += score_text(static_cast<double>(p.score));
    out += '\n';
  }
  return out;
}

}  // namespace core::models::vocab
