/*
 * Turns one word into two Double Metaphone keys, a primary and an alternate, so that words spelled
 * differently can be matched by sound. The word is upper-cased and padded, then walked from left
 * to right: `step` looks at the current letter and its neighbours, appends codes to the keys and
 * returns the position to go on from. Letters with many rules have their own method, where the
 * first rule that fits wins, so the order of the tests matters. "SMITH" gives "SM0" and "XMT",
 * "SCHMIDT" gives "XMT" and "SMT", and the shared "XMT" lets a caller match them.
 */
#include "intelligence/local/sound/metaphone.hpp"

#include <initializer_list>

namespace core::intelligence::local::sound::metaphone {

namespace {

// Good for one `run`: the keys are built up in members and not cleared, so a second run would
// append to the first.
class Word {
 public:
  explicit Word(std::string_view word) {
    for (char c : word) s_ += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    // Measured before the padding, so `length_` and `last_` describe the real word and the walk
    // ends at its last letter.
    length_ = static_cast<int>(s_.size());
    last_ = length_ - 1;
    s_ += "     ";  // the rules look past the end and expect blanks there
  }

  Keys run() {
    int at = 0;
    if (length_ < 1) return {};
    // The first letter of these pairs is silent, so the walk starts at the second: "KNIGHT" and
    // "NIGHT" both give "NT".
    if (is(0, 2, {"GN", "KN", "PN", "WR", "PS"})) at += 1;
    if (get(0) == 'X') {
      add("S");
      at += 1;
    }
    while (at < length_) at = step(at);
    return {primary_, secondary_};
  }

 private:
  // Out of range gives '\0', which equals no letter, so rules may look before the start without a
  // check of their own.
  char get(int at) const { return at < 0 || at >= static_cast<int>(s_.size()) ? '\0' : s_[static_cast<std::size_t>(at)]; }
  // Each option must be exactly `len` characters long, or it can never match. A range that leaves
  // the padded word is false, so a negated test passes there.
  bool is(int start, int len, std::initializer_list<std::string_view> options) const {
    if (start < 0 || start + len > static_cast<int>(s_.size())) return false;
    const std::string_view piece = std::string_view(s_).substr(static_cast<std::size_t>(start), static_cast<std::size_t>(len));
    for (auto o : options)
      if (piece == o) return true;
    return false;
  }
  bool vowel(int at) const {
    const char c = get(at);
    return c == 'A' || c == 'E' || c == 'I' || c == 'O' || c == 'U' || c == 'Y';
  }
  // Judged on the whole word, not on the current position: a K or W anywhere changes how other
  // letters are coded.
  bool slavo_germanic() const {
    const std::string_view w = std::string_view(s_).substr(0, static_cast<std::size_t>(length_));
    return w.find('W') != std::string_view::npos || w.find('K') != std::string_view::npos ||
           w.find("CZ") != std::string_view::npos || w.find("WITZ") != std::string_view::npos;
  }
  bool germanic_start() const { return is(0, 4, {"VAN ", "VON "}) || is(0, 3, {"SCH"}); }

  void add(std::string_view main) {
    primary_ += main;
    secondary_ += main;
  }
  // An alternate of " " adds nothing to the alternate key.
  void add(std::string_view main, std::string_view alt) {
    // The two keys can differ in length: `add("L", " ")` codes a sound in the primary only, and
    // `add("", "R")` in the alternate only.
    primary_ += main;
    if (!alt.empty()) {
      if (alt[0] != ' ') secondary_ += alt;
    } else if (!main.empty() && main[0] != ' ') {
      secondary_ += main;
    }
  }

  // Must return more than `at`, or the loop in `run` would not end. Returning `at + 2` or more
  // swallows letters that the current code already covers; landing past the end is fine.
  int step(int at) {
    switch (get(at)) {
      case 'A': case 'E': case 'I': case 'O': case 'U': case 'Y':
        // Vowels count only at the start of a word, and all of them as "A"; later ones leave no
        // trace in the keys.
        if (at == 0) add("A");
        return at + 1;
      case 'B':
        add("P");
        return get(at + 1) == 'B' ? at + 2 : at + 1;
      case 'C': return c(at);
      case 'D':
        if (is(at, 2, {"DG"})) {
          // A soft ending turns DG into one sound: "EDGE" gives "AJ", but "EDGAR" gives "ATKR".
          if (is(at + 2, 1, {"I", "E", "Y"})) {
            add("J");
            return at + 3;
          }
          add("TK");
          return at + 2;
        }
        add("T");
        return is(at, 2, {"DT", "DD"}) ? at + 2 : at + 1;
      case 'F':
        add("F");
        return get(at + 1) == 'F' ? at + 2 : at + 1;
      case 'G': return g(at);
      case 'H':
        // H is coded only before a vowel, and at the start or after another vowel. The vowel after
        // it can be skipped because it would add nothing.
        if ((at == 0 || vowel(at - 1)) && vowel(at + 1)) {
          add("H");
          return at + 2;
        }
        return at + 1;
      case 'J': return j(at);
      case 'K':
        add("K");
        return get(at + 1) == 'K' ? at + 2 : at + 1;
      case 'L':
        if (get(at + 1) == 'L') {
          // A double L in a Spanish-style ending may be silent, so "TORTILLA" gives "TRTL" and
          // "TRT".
          if ((at == length_ - 3 && is(at - 1, 4, {"ILLO", "ILLA", "ALLE"})) ||
              ((is(last_ - 1, 2, {"AS", "OS"}) || is(last_, 1, {"A", "O"})) && is(at - 1, 4, {"ALLE"}))) {
            add("L", " ");
            return at + 2;
          }
          add("L");
          return at + 2;
        }
        add("L");
        return at + 1;
      case 'M':
        add("M");
        // Skips the silent B of "DUMB" and "PLUMBER" as well as a doubled M.
        return (is(at - 1, 3, {"UMB"}) && (at + 1 == last_ || is(at + 2, 2, {"ER"}))) || get(at + 1) == 'M' ? at + 2
                                                                                                          : at + 1;
      case 'N':
        add("N");
        return get(at + 1) == 'N' ? at + 2 : at + 1;
      case 'P':
        if (get(at + 1) == 'H') {
          add("F");
          return at + 2;
        }
        add("P");
        return is(at + 1, 1, {"P", "B"}) ? at + 2 : at + 1;
      case 'Q':
        add("K");
        return get(at + 1) == 'Q' ? at + 2 : at + 1;
      case 'R':
        // A final R after IE goes to the alternate only, as in "ROGIER": "RJ" and "RJR".
        if (at == last_ && !slavo_germanic() && is(at - 2, 2, {"IE"}) && !is(at - 4, 2, {"ME", "MA"}))
          add("", "R");
        else
          add("R");
        return get(at + 1) == 'R' ? at + 2 : at + 1;
      case 'S': return s(at);
      case 'T':
        // Skips three letters, so the N of TION is still coded: "NATION" gives "NXN".
        if (is(at, 4, {"TION"}) || is(at, 3, {"TIA", "TCH"})) {
          add("X");
          return at + 3;
        }
        if (is(at, 2, {"TH"}) || is(at, 3, {"TTH"})) {
          // "0" is the code for the TH sound, with T as its alternate. "THOMAS" and "THAMES" take
          // a plain T in both keys.
          if (is(at + 2, 2, {"OM", "AM"}) || germanic_start())
            add("T");
          else
            add("0", "T");
          return at + 2;
        }
        add("T");
        return is(at + 1, 1, {"T", "D"}) ? at + 2 : at + 1;
      case 'V':
        add("F");
        return get(at + 1) == 'V' ? at + 2 : at + 1;
      case 'W': return w(at);
      case 'X':
        // The X of a French ending such as "ROUX" is silent.
        if (!(at == last_ && (is(at - 3, 3, {"IAU", "EAU"}) || is(at - 2, 2, {"AU", "OU"})))) add("KS");
        return is(at + 1, 1, {"C", "X"}) ? at + 2 : at + 1;
      case 'Z':
        if (get(at + 1) == 'H') {
          add("J");
          return at + 2;
        }
        if (is(at + 1, 2, {"ZO", "ZI", "ZA"}) || (slavo_germanic() && at > 0 && get(at - 1) != 'T'))
          add("S", "TS");
        else
          add("S");
        return get(at + 1) == 'Z' ? at + 2 : at + 1;
      default: return at + 1;
    }
  }

  // Special spellings come before the general CH, CC and CE rules, and a plain K is what remains
  // at the end.
  int c(int at) {
    if (at > 1 && !vowel(at - 2) && is(at - 1, 3, {"ACH"}) && get(at + 2) != 'I' &&
        (get(at + 2) != 'E' || is(at - 2, 6, {"BACHER", "MACHER"}))) {
      add("K");
      return at + 2;
    }
    if (at == 0 && is(at, 6, {"CAESAR"})) {
      add("S");
      return at + 2;
    }
    if (is(at, 4, {"CHIA"})) {
      add("K");
      return at + 2;
    }
    if (is(at, 2, {"CH"})) {
      if (at > 0 && is(at, 4, {"CHAE"})) {
        add("K", "X");
        return at + 2;
      }
      if (at == 0 && (is(at + 1, 5, {"HARAC", "HARIS"}) || is(at + 1, 3, {"HOR", "HYM", "HIA", "HEM"})) &&
          !is(0, 5, {"CHORE"})) {
        add("K");
        return at + 2;
      }
      // CH sounds as K after a Germanic start, in words like "ORCHESTRA", and before T, S or
      // certain consonants, as in "TECHNO". The blank in the list matches the padding, so a final
      // CH after A, O, U or E counts too.
      if (germanic_start() || is(at - 2, 6, {"ORCHES", "ARCHIT", "ORCHID"}) || is(at + 2, 1, {"T", "S"}) ||
          ((is(at - 1, 1, {"A", "O", "U", "E"}) || at == 0) &&
           is(at + 2, 1, {"L", "R", "N", "M", "B", "H", "F", "V", "W", " "}))) {
        add("K");
      } else if (at > 0) {
        if (is(0, 2, {"MC"}))
          add("K");
        else
          add("X", "K");
      } else {
        add("X");
      }
      return at + 2;
    }
    if (is(at, 2, {"CZ"}) && !is(at - 2, 4, {"WICZ"})) {
      add("S", "X");
      return at + 2;
    }
    if (is(at + 1, 3, {"CIA"})) {
      add("X");
      return at + 3;
    }
    if (is(at, 2, {"CC"}) && !(at == 1 && get(0) == 'M')) {
      if (is(at + 2, 1, {"I", "E", "H"}) && !is(at + 2, 2, {"HU"})) {
        // Both sounds are kept in "ACCIDENT" and "SUCCEED" (KS), while "BOCCE" gets a single X.
        if ((at == 1 && get(at - 1) == 'A') || is(at - 1, 5, {"UCCEE", "UCCES"}))
          add("KS");
        else
          add("X");
        return at + 3;
      }
      add("K");
      return at + 2;
    }
    if (is(at, 2, {"CK", "CG", "CQ"})) {
      add("K");
      return at + 2;
    }
    if (is(at, 2, {"CI", "CE", "CY"})) {
      if (is(at, 3, {"CIO", "CIE", "CIA"}))
        add("S", "X");
      else
        add("S");
      return at + 2;
    }
    add("K");
    if (is(at + 1, 2, {" C", " Q", " G"})) return at + 3;
    if (is(at + 1, 1, {"C", "K", "Q"}) && !is(at + 1, 2, {"CE", "CI"})) return at + 2;
    return at + 1;
  }

  int g(int at) {
    if (get(at + 1) == 'H') {
      if (at > 0 && !vowel(at - 1)) {
        add("K");
        return at + 2;
      }
      if (at == 0) {
        add(get(at + 2) == 'I' ? "J" : "K");
        return at + 2;
      }
      // GH is silent when B, H or D stands a few letters earlier, so "BOUGH" gives just "P". This
      // must come before the F rule below, which turns "LAUGH" into "LF".
      if ((at > 1 && is(at - 2, 1, {"B", "H", "D"})) || (at > 2 && is(at - 3, 1, {"B", "H", "D"})) ||
          (at > 3 && is(at - 4, 1, {"B", "H"})))
        return at + 2;
      if (at > 2 && get(at - 1) == 'U' && is(at - 3, 1, {"C", "G", "L", "R", "T"}))
        add("F");
      else if (at > 0 && get(at - 1) != 'I')
        add("K");
      return at + 2;
    }
    // The G of GN may be silent, so both readings are kept: "SIGN" gives "SN" and "SKN". Slavic or
    // Germanic looking words get only "KN".
    if (get(at + 1) == 'N') {
      if (at == 1 && vowel(0) && !slavo_germanic())
        add("KN", "N");
      else if (!is(at + 2, 2, {"EY"}) && get(at + 1) != 'Y' && !slavo_germanic())
        add("N", "KN");
      else
        add("KN");
      return at + 2;
    }
    if (is(at + 1, 2, {"LI"}) && !slavo_germanic()) {
      add("KL", "L");
      return at + 2;
    }
    if (at == 0 && (get(at + 1) == 'Y' ||
                    is(at + 1, 2, {"ES", "EP", "EB", "EL", "EY", "IB", "IL", "IN", "IE", "EI", "ER"}))) {
      add("K", "J");
      return at + 2;
    }
    // Hard G comes first here, as in "FINGER" ("FNKR", "FNJR"). The excluded words fall to the
    // next rule, which puts the soft sound first: "DANGER" gives "TNJR" and "TNKR".
    if ((is(at + 1, 2, {"ER"}) || get(at + 1) == 'Y') && !is(0, 6, {"DANGER", "RANGER", "MANGER"}) &&
        !is(at - 1, 1, {"E", "I"}) && !is(at - 1, 3, {"RGY", "OGY"})) {
      add("K", "J");
      return at + 2;
    }
    if (is(at + 1, 1, {"E", "I", "Y"}) || is(at - 1, 4, {"AGGI", "OGGI"})) {
      if (germanic_start() || is(at + 1, 2, {"ET"}))
        add("K");
      else if (is(at + 1, 4, {"IER "}))
        add("J");
      else
        add("J", "K");
      return at + 2;
    }
    add("K");
    return get(at + 1) == 'G' ? at + 2 : at + 1;
  }

  int j(int at) {
    if (is(at, 4, {"JOSE"}) || is(0, 4, {"SAN "})) {
      // The blank after a bare "JOSE" comes from the padding, so that word gets H in both keys,
      // while "JOSEPH" gets "JSF" and "HSF".
      if ((at == 0 && get(at + 4) == ' ') || is(0, 4, {"SAN "}))
        add("H");
      else
        add("J", "H");
      return at + 1;
    }
    if (at == 0 && !is(at, 4, {"JOSE"})) {
      add("J", "A");
    } else if (vowel(at - 1) && !slavo_germanic() && (get(at + 1) == 'A' || get(at + 1) == 'O')) {
      add("J", "H");
    } else if (at == last_) {
      add("J", " ");
    } else if (!is(at + 1, 1, {"L", "T", "K", "S", "N", "M", "B", "Z"}) && !is(at - 1, 1, {"S", "K", "L"})) {
      add("J");
    }
    return get(at + 1) == 'J' ? at + 2 : at + 1;
  }

  int s(int at) {
    // S is silent in ISL and YSL, as in "ISLAND".
    if (is(at - 1, 3, {"ISL", "YSL"})) return at + 1;
    if (at == 0 && is(at, 5, {"SUGAR"})) {
      add("X", "S");
      return at + 1;
    }
    if (is(at, 2, {"SH"})) {
      if (is(at + 1, 4, {"HEIM", "HOEK", "HOLM", "HOLZ"}))
        add("S");
      else
        add("X");
      return at + 2;
    }
    if (is(at, 3, {"SIO", "SIA"}) || is(at, 4, {"SIAN"})) {
      if (!slavo_germanic())
        add("S", "X");
      else
        add("S");
      return at + 3;
    }
    // The X alternate is what lets "SMITH" meet "SCHMIDT".
    if ((at == 0 && is(at + 1, 1, {"M", "N", "L", "W"})) || is(at + 1, 1, {"Z"})) {
      add("S", "X");
      return is(at + 1, 1, {"Z"}) ? at + 2 : at + 1;
    }
    if (is(at, 2, {"SC"})) {
      if (get(at + 2) == 'H') {
        // After SCH these letters point to an SK sound, so "SCHOOL" gives "SKL"; ER and EN keep X
        // as the primary.
        if (is(at + 3, 2, {"OO", "ER", "EN", "UY", "ED", "EM"})) {
          if (is(at + 3, 2, {"ER", "EN"}))
            add("X", "SK");
          else
            add("SK");
          return at + 3;
        }
        if (at == 0 && !vowel(3) && get(3) != 'W')
          add("X", "S");
        else
          add("X");
        return at + 3;
      }
      if (is(at + 2, 1, {"I", "E", "Y"})) {
        add("S");
        return at + 3;
      }
      add("SK");
      return at + 3;
    }
    // A final S after AI or OI is coded in the alternate only: "DUBOIS" gives "TP" and "TPS".
    if (at == last_ && is(at - 2, 2, {"AI", "OI"}))
      add("", "S");
    else
      add("S");
    return is(at + 1, 1, {"S", "Z"}) ? at + 2 : at + 1;
  }

  int w(int at) {
    if (is(at, 2, {"WR"})) {
      add("R");
      return at + 2;
    }
    // An initial W counts as a vowel, with F as alternate, so "WALTER" and "VALTER" share "FLTR".
    // There is no return here: the rules below still apply to the same W.
    if (at == 0 && (vowel(at + 1) || is(at, 2, {"WH"}))) {
      if (vowel(at + 1))
        add("A", "F");
      else
        add("A");
    }
    if ((at == last_ && vowel(at - 1)) || is(at - 1, 5, {"EWSKI", "EWSKY", "OWSKI", "OWSKY"}) || is(0, 3, {"SCH"})) {
      add("", "F");
      return at + 1;
    }
    // Takes all four letters at once, so the C, T and Z are not coded again.
    if (is(at, 4, {"WICZ", "WITZ"})) {
      add("TS", "FX");
      return at + 4;
    }
    return at + 1;
  }

  // Holds the padding too, so its size is not the length of the word.
  std::string s_;
  int length_ = 0;
  int last_ = -1;
  std::string primary_, secondary_;
};

}  // namespace

// An empty word gives two empty keys. Keys are not cut to a fixed length, so long words are
// compared to their end.
Keys keys(std::string_view word) { return Word(word).run(); }

}  // namespace core::intelligence::local::sound::metaphone
