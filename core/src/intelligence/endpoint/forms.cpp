#include "intelligence/endpoint/forms.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::intelligence::endpoint {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool mentions_model(std::string_view s) { return lower_ascii(s).find("model") != std::string::npos; }

// The status of a text that starts "HTTP <digits>: ", and where the rest begins.
std::optional<std::pair<std::uint64_t, std::size_t>> status_head(std::string_view t) {
  if (!t.starts_with("HTTP ")) return std::nullopt;
  std::size_t i = 5;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  if (i == 5 || t.substr(i, 2) != ": ") return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(t.data() + 5, t.data() + i, n);
  if (ec != std::errc()) n = UINT64_MAX;  // too many digits: no status
  return std::pair{n, i + 2};
}

}  // namespace

std::string_view CallError::code() const {
  switch (v_.index()) {
    case 0: return "unreachable";
    case 1: return "bad_key";
    case 2: return "bad_model";
    default: return "failed";
  }
}

const std::string& CallError::text() const {
  return std::visit([](const auto& e) -> const std::string& { return e.text; }, v_);
}

std::string CallError::said() const {
  const std::string& t = text();
  if (auto head = status_head(t)) return t.substr(head->second);
  return t;
}

log::Cause CallError::cause() const {
  if (auto* u = std::get_if<Unreachable>(&v_)) return u->cause;
  if (auto* f = std::get_if<Failed>(&v_); f && f->cause) return *f->cause;
  if (auto head = status_head(text()); head && head->first <= UINT16_MAX)
    return log::Cause::make("http").http(static_cast<std::uint16_t>(head->first));
  return log::Cause::make("reply");
}

std::string host(std::string_view address) {
  std::string_view a = text::trim_white_space(address);
  if (auto at = a.find("://"); at != std::string_view::npos) a = a.substr(at + 3);
  a = a.substr(0, a.find_first_of("/?#"));
  if (auto at = a.rfind('@'); at != std::string_view::npos) a = a.substr(at + 1);
  a = a.substr(0, a.find(':'));
  return lower_ascii(a);
}

bool speaks_anthropic(std::string_view address) { return host(address) == anthropic_host; }

std::string one_line(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  bool gap = false;
  std::size_t at = 0;
  while (at < text.size() && kept < 300) {
    const std::size_t start = at;
    const char32_t cp = text::utf8::next_or_replacement(text, at);
    if (at == start) ++at;
    if (text::is_white_space(cp)) {
      gap = !out.empty();
      continue;
    }
    if (gap) {
      out += ' ';
      gap = false;
      if (++kept == 300) break;
    }
    text::utf8::append(out, cp);
    ++kept;
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `digits` hex digits at `at`, or nothing.
std::optional<std::uint32_t> hex_at(std::string_view t, std::size_t at, std::size_t digits) {
  if (at + digits > t.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int d = hex_value(t[at + i]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}

// One character of the key at `at` as a JSON string may write it: a \u
// escape (a surrogate pair beyond the first plane) or a short escape; its
// length, or 0.
std::size_t json_escape_at(std::string_view t, std::size_t at, char32_t cp) {
  if (at + 1 >= t.size() || t[at] != '\\') return 0;
  const char e = t[at + 1];
  if ((e == '/' && cp == U'/') || (e == '\\' && cp == U'\\') || (e == '"' && cp == U'"')) return 2;
  if (e != 'u') return 0;
  auto unit = hex_at(t, at + 2, 4);
  if (!unit) return 0;
  if (cp <= 0xFFFF) return *unit == cp ? 6 : 0;
  const char32_t high = 0xD800 + ((cp - 0x10000) >> 10), low = 0xDC00 + ((cp - 0x10000) & 0x3FF);
  if (*unit != high || t.substr(at + 6, 2) != "\\u") return 0;
  auto second = hex_at(t, at + 8, 4);
  return second && *second == low ? 12 : 0;
}

// The length of a copy of the key at `at`, each character of it as it is, as
// a JSON string escapes it or with each byte %-encoded, in any mix; or 0.
std::size_t key_at(std::string_view t, std::size_t at, std::string_view key) {
  std::size_t i = at;
  for (std::size_t k = 0; k < key.size();) {
    const std::size_t begin = k;
    const char32_t cp = text::utf8::next_or_replacement(key, k);
    if (k == begin) ++k;
    if (const std::size_t n = json_escape_at(t, i, cp)) {
      i += n;
      continue;
    }
    for (std::size_t b = begin; b < k; ++b) {
      const auto byte = static_cast<unsigned char>(key[b]);
      if (i < t.size() && static_cast<unsigned char>(t[i]) == byte) {
        ++i;
      } else if (i < t.size() && t[i] == '%' && hex_at(t, i + 1, 2) == byte) {
        i += 3;
      } else {
        return 0;
      }
    }
  }
  return i - at;
}

}  // namespace

std::string scrubbed(std::string_view text, const std::optional<std::string>& key) {
  // Too short a key would take ordinary words out of answers; no service hands out such keys.
  if (!key || key->size() < 8) return std::string(text);
  // The text decoded again and again until decoding changes nothing more, each
  // character of each layer knowing the span of the text it came from; a copy
  // of the key in any layer takes out that span of the text.
  struct Layer {
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> from;  // [begin, end) in the text, per character
  };
  Layer layer{std::string(text), {}};
  layer.from.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) layer.from.emplace_back(i, i + 1);
  std::vector<std::pair<std::size_t, std::size_t>> taken;
  const char first = key->front();
  // No service encodes what it repeats that often: a text that still decodes
  // after so many layers is taken out whole rather than read on without end.
  constexpr int most_layers = 32;
  for (int layers = 0;; ++layers) {
    if (layers == most_layers) return "***";
    const std::string& t = layer.text;
    for (std::size_t at = 0; at < t.size();) {
      const char c = t[at];
      if (c == first || c == '%' || c == '\\')
        if (const std::size_t n = key_at(t, at, *key)) {
          taken.emplace_back(layer.from[at].first, layer.from[at + n - 1].second);
          at += n;
          continue;
        }
      ++at;
    }
    if (t.find('%') == std::string::npos) break;
    Layer next;
    for (std::size_t i = 0; i < t.size();) {
      if (t[i] == '%')
        if (const auto byte = hex_at(t, i + 1, 2)) {
          next.text += static_cast<char>(*byte);
          next.from.emplace_back(layer.from[i].first, layer.from[i + 2].second);
          i += 3;
          continue;
        }
      next.text += t[i];
      next.from.push_back(layer.from[i]);
      ++i;
    }
    if (next.text == t) break;
    layer = std::move(next);
  }
  std::sort(taken.begin(), taken.end());
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < taken.size();) {
    auto [begin, end] = taken[i];
    // Copies that overlap are taken out as one.
    for (++i; i < taken.size() && taken[i].first < end; ++i) end = std::max(end, taken[i].second);
    if (begin < at) begin = at;
    out.append(text.substr(at, begin - at));
    out += "***";
    at = std::max(at, end);
  }
  out.append(text.substr(at));
  return out;
}

CallError scrubbed(const CallError& error, const std::optional<std::string>& key) {
  if (!key) return error;
  return std::visit(
      [&](const auto& e) -> CallError {
        auto copy = e;
        copy.text = scrubbed(e.text, key);
        return CallError(std::move(copy));
      },
      error.value());
}

CallError status_error(std::uint16_t status, std::string_view code_text, std::optional<std::string_view> message,
                       std::string_view body) {
  const std::string_view msg = message ? text::trim_white_space(*message) : std::string_view();
  const std::string text = "HTTP " + std::to_string(status) + ": " + one_line(msg.empty() ? body : msg);
  const bool code_model = mentions_model(code_text);
  const bool any_model = code_model || (message && mentions_model(*message));
  switch (status) {
    case 401: return CallError(CallError::BadKey{text});
    case 403: return any_model ? CallError(CallError::BadModel{text}) : CallError(CallError::BadKey{text});
    case 404: return CallError(CallError::BadModel{text});
    case 400: return code_model ? CallError(CallError::BadModel{text}) : CallError(CallError::Failed{text});
    default: return CallError(CallError::Failed{text});
  }
}

std::string_view trimmed_base(std::string_view address) {
  std::string_view a = text::trim_white_space(address);
  while (!a.empty() && a.back() == '/') a.remove_suffix(1);
  return a;
}

bool key_may_go_to(std::string_view url) {
  const std::string u = lower_ascii(text::trim_white_space(url));
  if (u.starts_with("https://")) return true;
  if (!u.starts_with("http://")) return false;
  std::string_view rest = std::string_view(u).substr(7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string h;
  if (rest.starts_with("[")) {
    h = std::string(rest.substr(1, rest.find(']') == std::string_view::npos ? 0 : rest.find(']') - 1));
  } else {
    h = std::string(rest.substr(0, rest.find(':')));
  }
  if (h == "localhost") return true;
  unsigned char b[16];
  if (::inet_pton(AF_INET, h.c_str(), b) == 1)
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  if (::inet_pton(AF_INET6, h.c_str(), b) == 1) {
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(b, b + 16, loop) || (b[0] & 0xfe) == 0xfc;
  }
  return false;
}

}  // namespace core::intelligence::endpoint
