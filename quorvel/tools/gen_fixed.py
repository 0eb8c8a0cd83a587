#!/usr/bin/env python3
"""Generates the tables of fixed sentences and their names from the data file.

    gen_fixed.py SENTENCES_TXT OUT_HPP OUT_CPP [--setting=NAME=value]...

The data file lists each sentence under its name, then its English and its
Chinese text, each between the first and the last double quote of its line:

    # a comment
    list_separator
      en ", "
      zh "、"

OUT_HPP gives each sentence its name as a constant of strings::sentence, and
the number of sentences as sentence::count; OUT_CPP holds the two tables.
A sentence's number is its place in the file, and only the generated code
ever sees it.

Refused, with the file and line: a name given twice, a name that is not
snake_case or is one the generated header uses itself, a name without both
languages, a text before the first name, a text with a line break or a tab,
and an @NAME@ that names no build setting given to the generator.
"""

import re
import sys

import codegen
from codegen import cxx_string, write_if_changed

NAME_RE = re.compile(r"[a-z][a-z0-9]*(_[a-z0-9]+)*")
# Names the generated header gives to things other than sentences.
TAKEN = {"count", "all"}


class Refused(Exception):
    pass


def fail(where, message):
    raise Refused(f"{where}: {message}")


def read(path, settings):
    sentences = []
    current = None
    seen = {}
    with open(path, encoding="utf-8") as f:
        for n, raw in enumerate(f, 1):
            line = raw.rstrip("\n").rstrip("\r")
            where = f"{path}:{n}"
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            if line[0] not in " \t":
                name = line.strip()
                if not NAME_RE.fullmatch(name):
                    fail(where, f"expected a sentence name in snake_case, not {name!r}")
                if name in TAKEN:
                    fail(where, f"{name!r} is taken by the generated header")
                if name in seen:
                    fail(where, f"the name {name} is given twice (first at line {seen[name]})")
                seen[name] = n
                current = {"where": where, "name": name}
                sentences.append(current)
                continue
            if current is None:
                fail(where, "a text before the first sentence name")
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
    for sentence in sentences:
        for lang in ("en", "zh"):
            if lang not in sentence:
                fail(sentence["where"], f"sentence {sentence['name']} has no {lang} text")
    if not sentences:
        fail(path, "no sentence at all")
    return sentences


def generate_header(sentences, out_hpp):
    lines = [
        "// Generated from strings/fixed/sentences.txt by tools/gen_fixed.py; do not edit.",
        "#pragma once",
        "#include <array>",
        "#include <cstdint>",
        "",
        '#include "strings/fixed.hpp"',
        "",
        "namespace quorvel::strings::table {",
        "",
        "struct SentenceNames {",
        "  static consteval Sentence number(std::uint16_t n) { return Sentence(n); }",
        "};",
        "",
        "}  // namespace quorvel::strings::table",
        "",
        "namespace quorvel::strings::sentence {",
        "",
        "using table::Sentence;",
        "",
        f"inline constexpr std::uint16_t count = {len(sentences)};",
        "",
    ]
    for number, sentence in enumerate(sentences):
        lines.append(f"inline constexpr Sentence {sentence['name']} = table::SentenceNames::number({number});")
    lines += [
        "",
        "// Every sentence, in the order of the data file.",
        "inline constexpr std::array<Sentence, count> all{",
    ]
    lines += [f"    {sentence['name']}," for sentence in sentences]
    lines += [
        "};",
        "",
        "}  // namespace quorvel::strings::sentence",
        "",
    ]
    write_if_changed(out_hpp, "\n".join(lines))


def generate_source(sentences, out_cpp):
    lines = [
        "// Generated from strings/fixed/sentences.txt by tools/gen_fixed.py; do not edit.",
        '#include "strings/sentence.hpp"',
        "",
        "#include <array>",
        "#include <cstdint>",
        "#include <string_view>",
        "",
        "namespace quorvel::strings::table {",
        "",
        "namespace {",
        "",
    ]
    blob = codegen.TextBlob()
    places = {lang: [blob.place(sentence[lang]) for sentence in sentences] for lang in ("en", "zh")}
    lines += blob.definition("sentence_text")
    lines.append("")
    lines += [
        "// Where a sentence's text is in sentence_text: offsets, so that the table",
        "// is not relocated at every start.",
        "struct SentencePlace {",
        "  std::uint32_t at;",
        "  std::uint32_t size;",
        "};",
        "",
    ]
    for lang in ("en", "zh"):
        lines.append(f"constexpr std::array<SentencePlace, sentence::count> {lang}_places{{{{")
        for sentence, (at, size) in zip(sentences, places[lang]):
            lines.append(f"    {{{at}, {size}}},  // {sentence['name']}")
        lines.append("}};")
        lines.append("")
    lines += [
        "}  // namespace",
        "",
        "std::string_view text_by_id(Lang lang, Sentence sentence) {",
        "  const SentencePlace& place = (lang.is_zh() ? zh_places : en_places)[sentence.number()];",
        "  return std::string_view(sentence_text + place.at, place.size);",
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
    if len(args) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    path, out_hpp, out_cpp = args
    try:
        sentences = read(path, settings)
        generate_header(sentences, out_hpp)
        generate_source(sentences, out_cpp)
    except Refused as e:
        print(f"fixed sentences: {e}", file=sys.stderr)
        return 1
    except (OSError, UnicodeDecodeError) as e:
        print(f"fixed sentences: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
