#!/usr/bin/env python3
"""Generates the tables of fixed sentences from their data file.

    gen_fixed.py SENTENCES_TXT OUT_CPP [--setting=NAME=value]...

The number of sentences is written once, as Sentence::count in
strings/fixed.hpp; the generated tables are sized by the data file and refuse
to compile when the two differ.

The data file lists each sentence by its number, then its English and its
Chinese text, each between the first and the last double quote of its line:

    # a comment
    2
      en ", "
      zh "、"

Refused, with the file and line: a number given twice, out of order or
missing, a number without both languages, a text with a line break or a tab,
and an @NAME@ that names no build setting given to the generator.
"""

import re
import sys

import codegen
from codegen import cxx_string, write_if_changed

class Refused(Exception):
    pass


def fail(where, message):
    raise Refused(f"{where}: {message}")


def read(path, settings):
    sentences = []
    current = None
    with open(path, encoding="utf-8") as f:
        for n, raw in enumerate(f, 1):
            line = raw.rstrip("\n").rstrip("\r")
            where = f"{path}:{n}"
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            if line[0] not in " \t":
                if not re.fullmatch(r"\d+", line):
                    fail(where, f"expected a sentence number, not {line!r}")
                number = int(line)
                if number != len(sentences):
                    fail(where, f"sentence {number} where {len(sentences)} comes next")
                current = {"where": where}
                sentences.append(current)
                continue
            if current is None:
                fail(where, "a text before the first sentence number")
            text_line = line.strip()
            first, last = text_line.find('"'), text_line.rfind('"')
            if first < 0 or last == first:
                fail(where, "a text stands between double quotes")
            lang = text_line[:first].strip()
            if lang not in ("en", "zh"):
                fail(where, f"expected en or zh before the text, not {lang!r}")
            if lang in current:
                fail(where, f"two {lang} texts")
            if text_line[last + 1 :].strip():
                fail(where, "nothing follows the text")
            text = text_line[first + 1 : last]

            text = codegen.with_settings(text, settings, lambda message: fail(where, message))
            if "\t" in text:
                fail(where, "a fixed sentence holds no tab")
            current[lang] = text
    for number, sentence in enumerate(sentences):
        for lang in ("en", "zh"):
            if lang not in sentence:
                fail(sentence["where"], f"sentence {number} has no {lang} text")
    return sentences


def generate(sentences, out_cpp):
    lines = [
        "// Generated from strings/fixed/sentences.txt by tools/gen_fixed.py; do not edit.",
        '#include "strings/fixed.hpp"',
        "",
        "#include <array>",
        "",
        "namespace quorvel::strings::table {",
        "",
        "namespace {",
        "",
        "using namespace std::string_view_literals;",
        "",
    ]
    for lang in ("en", "zh"):
        lines.append(f"constexpr std::array<std::string_view, {len(sentences)}> {lang}_texts{{")
        for number, sentence in enumerate(sentences):
            lines.append(f"    {cxx_string(sentence[lang])}sv,  // {number}")
        lines.append("};")
        lines.append(
            f"static_assert({lang}_texts.size() == Sentence::count, "
            '"strings/fixed/sentences.txt and Sentence::count disagree on the number of sentences");'
        )
        lines.append("")
    lines += [
        "}  // namespace",
        "",
        "std::string_view text_by_id(Lang lang, Sentence sentence) {",
        "  return lang.is_zh() ? zh_texts[sentence.number()] : en_texts[sentence.number()];",
        "}",
        "",
        "}  // namespace quorvel::strings::table",
        "",
    ]
    write_if_changed(out_cpp, "\n".join(lines))


def main(argv):
    settings = {}
    args = []
    for a in argv[1:]:
        if a.startswith("--setting="):
            name, _, value = a[len("--setting=") :].partition("=")
            settings[name] = value
        else:
            args.append(a)
    if len(args) != 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    path, out_cpp = args
    try:
        sentences = read(path, settings)
        generate(sentences, out_cpp)
    except Refused as e:
        print(f"fixed sentences: {e}", file=sys.stderr)
        return 1
    except (OSError, UnicodeDecodeError) as e:
        print(f"fixed sentences: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
