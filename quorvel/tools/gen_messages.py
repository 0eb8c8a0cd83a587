#!/usr/bin/env python3
"""Generates the message table's operations from its data files.

    gen_messages.py KEYS_TXT OUT_HPP OUT_CPP MSG_FILE... [--require-all]
                    [--setting=NAME=value]...

KEYS_TXT lists every key under its group heading ("[group] description"). A
MSG_FILE holds the texts of one group, named <group>.msg:

    # a comment
    terms_added: u64
      en "Added {0} terms to the glossary."
      zh "术语表新加了 {0} 条。"
    stats_cpu: f64
      both "CPU {0}%"
    feedback_message_one: u64
      en "Description (1 character)" omits {0}
      zh "问题描述（{0}个字）"
    dur_parts = agent_line

A key line names the key and its argument types in order (text, u32, u64,
f64; nothing after the colon for a constant sentence). Each text stands
between the first and the last double quote of its line, exactly, spaces
included. "both" is one template for both languages. "omits {n}" after a
text says that this language leaves argument n out on purpose. "key = other"
shares the text and the arguments of another key.

Refused, with the file and line: a key that is not listed, listed in another
group or given twice; a key without both languages; a placeholder other than
"{n}" or "{n:.d}", a brace that is not a placeholder, a line break or an
argument marker in a text; a placeholder past the arguments; a precision on an
argument that is not a decimal number; an argument that no text uses; and
placeholders that differ between the two languages other than as declared
with "omits"; an @NAME@ that names no build setting. With --require-all, a listed key without texts is refused too.
"""

import os
import re
import sys

import codegen
from codegen import cxx_string, write_if_changed

TYPES = {
    "text": ("std::string_view", "t"),
    "u32": ("std::uint32_t", "w"),
    "u64": ("std::uint64_t", "u"),
    "f64": ("double", "d"),
}
KEY_RE = re.compile(r"^[a-z][a-z0-9_]*$")
PLACEHOLDER_RE = re.compile(r"\{(\d+)(?::\.(\d+))?\}")
MARKERS = ("\ufdd0", "\ufdd1")


# Build settings (--setting=NAME=value) that texts name as @NAME@, such as
# the host of the feedback page.
SETTINGS = {}


def with_settings(text, where):
    return codegen.with_settings(text, SETTINGS, lambda message: fail(where, message))


class Refused(Exception):
    pass


def fail(where, message):
    raise Refused(f"{where}: {message}")


def read_keys(path):
    """key -> group, in listed order."""
    groups = {}
    group = None
    with open(path, encoding="utf-8") as f:
        for n, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            where = f"{path}:{n}"
            m = re.match(r"^\[([a-z]+)\]", line)
            if m:
                group = m.group(1)
                continue
            if group is None:
                fail(where, "a key before the first group heading")
            if not KEY_RE.match(line):
                fail(where, f"not a key name: {line!r}")
            if line in groups:
                fail(where, f"{line} is listed twice")
            groups[line] = group
    return groups


class Key:
    def __init__(self, name, where):
        self.name = name
        self.where = where
        self.args = []
        self.texts = {}  # "en" / "zh" / "both" -> (text, where)
        self.omits = {"en": set(), "zh": set()}
        self.same_as = None


def parse_text_line(line, where):
    first = line.find('"')
    last = line.rfind('"')
    if first < 0 or last == first:
        fail(where, "a text stands between double quotes")
    lang = line[:first].strip()
    if lang not in ("en", "zh", "both"):
        fail(where, f'expected en, zh or both before the text, not {lang!r}')
    text = with_settings(line[first + 1 : last], where)
    rest = line[last + 1 :].strip()
    omits = set()
    if rest:
        m = re.match(r"^omits\s+(.*)$", rest)
        if not m:
            fail(where, f"unexpected {rest!r} after the text")
        for part in re.split(r"\s*,\s*|\s+", m.group(1).strip()):
            pm = re.match(r"^\{(\d+)\}$", part)
            if not pm:
                fail(where, f"omits takes placeholders such as {{0}}, not {part!r}")
            omits.add(int(pm.group(1)))
    return lang, text, omits


def read_messages(path, listed, keys):
    group = os.path.basename(path)
    if group.endswith(".msg"):
        group = group[: -len(".msg")]
    current = None
    with open(path, encoding="utf-8") as f:
        for n, raw in enumerate(f, 1):
            line = raw.rstrip("\n").rstrip("\r")
            where = f"{path}:{n}"
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            if line[0] in " \t":
                if current is None or current.same_as is not None:
                    fail(where, "a text line without a key line above it")
                lang, text, omits = parse_text_line(line.strip(), where)
                if lang in current.texts:
                    fail(where, f"{current.name} has two {lang} texts")
                current.texts[lang] = (text, where)
                if omits:
                    if lang == "both":
                        fail(where, "one template for both languages omits nothing")
                    current.omits[lang] = omits
                continue
            alias = re.match(r"^([a-z0-9_]+)\s*=\s*([a-z0-9_]+)\s*$", line)
            head = re.match(r"^([a-z0-9_]+)\s*:(.*)$", line)
            if alias:
                name = alias.group(1)
            elif head:
                name = head.group(1)
            else:
                fail(where, f"expected 'key: types' or 'key = other key', not {line!r}")
            if not KEY_RE.match(name):
                fail(where, f"not a key name: {name!r}")
            if name not in listed:
                fail(where, f"{name} is not a key of the table (keys.txt)")
            if listed[name] != group:
                fail(where, f"{name} belongs in {listed[name]}.msg")
            if name in keys:
                fail(where, f"{name} is given twice (first at {keys[name].where})")
            current = Key(name, where)
            keys[name] = current
            if alias:
                current.same_as = alias.group(2)
                continue
            types = [t for t in re.split(r"\s*,\s*", head.group(2).strip()) if t]
            for t in types:
                if t not in TYPES:
                    fail(where, f"unknown argument type {t!r} (text, u32, u64, f64)")
            current.args = types


def placeholders(text, key, where):
    """The argument numbers a text uses, after checking its form."""
    for marker in MARKERS:
        if marker in text:
            fail(where, f"{key.name}: a text may not hold the argument markers")
    if "\n" in text or "\r" in text:
        fail(where, f"{key.name}: a text holds no line break")
    used = set()
    rest = PLACEHOLDER_RE.sub("", text)
    if "{" in rest or "}" in rest:
        fail(where, f"{key.name}: a brace that is not a placeholder {{n}} or {{n:.d}}")
    for m in PLACEHOLDER_RE.finditer(text):
        index = int(m.group(1))
        if index >= len(key.args):
            fail(where, f"{key.name}: {{{index}}} but the key takes {len(key.args)} argument(s)")
        if m.group(2) is not None and key.args[index] != "f64":
            fail(where, f"{key.name}: a precision on {{{index}}}, which is not a decimal number")
        used.add(index)
    return used


def check(keys):
    for key in keys.values():
        if key.same_as is not None:
            target = keys.get(key.same_as)
            if target is None:
                fail(key.where, f"{key.name} shares the text of {key.same_as}, which has none")
            if target.same_as is not None:
                fail(key.where, f"{key.name}: share the text of {target.same_as} directly")
            continue
        texts = key.texts
        if "both" in texts:
            if "en" in texts or "zh" in texts:
                fail(key.where, f"{key.name}: 'both' stands alone, without en or zh")
        else:
            for lang in ("en", "zh"):
                if lang not in texts:
                    fail(key.where, f"{key.name} has no {lang} text")
        used = {}
        for lang, (text, where) in texts.items():
            used[lang] = placeholders(text, key, where)
        if "both" in used:
            every = used["both"]
        else:
            for lang in ("en", "zh"):
                other = "zh" if lang == "en" else "en"
                for index in sorted(key.omits[lang]):
                    if index in used[lang]:
                        fail(texts[lang][1], f"{key.name}: {{{index}}} is declared omitted but used")
                    if index not in used[other]:
                        fail(texts[lang][1], f"{key.name}: {{{index}}} is omitted by both languages")
            en = used["en"] | key.omits["en"]
            zh = used["zh"] | key.omits["zh"]
            if en != zh:
                only_en = sorted(en - zh)
                only_zh = sorted(zh - en)
                fail(
                    key.where,
                    f"{key.name}: placeholders differ between the languages "
                    f"(only English: {only_en}, only Chinese: {only_zh}; declare a "
                    f"deliberate omission with 'omits')",
                )
            every = used["en"] | used["zh"]
        for index in range(len(key.args)):
            if index not in every:
                fail(key.where, f"{key.name}: argument {{{index}}} is used by no text")


def comment_text(text):
    return text.replace("*/", "* /")


def resolved(keys, key):
    return keys[key.same_as] if key.same_as is not None else key


def signature(key, args, named=True):
    params = ["Lang lang" if named else "Lang"]
    for i, t in enumerate(args):
        params.append(f"{TYPES[t][0]} a{i}")
    return f"std::string {key.name}({', '.join(params)})"


def generate(keys, out_hpp, out_cpp):
    names = sorted(keys)
    h = [
        "// Generated by quorvel/tools/gen_messages.py from quorvel/src/strings/messages. Do not edit.",
        "#pragma once",
        "#include <cstdint>",
        "#include <string>",
        "#include <string_view>",
        "",
        '#include "strings/lang.hpp"',
        "",
        "namespace quorvel::strings::table::say {",
        "",
    ]
    c = [
        "// Generated by quorvel/tools/gen_messages.py from quorvel/src/strings/messages. Do not edit.",
        '#include "strings/table.hpp"',
        "",
        "#include <array>",
        "#include <cstdint>",
        "",
        "#include <fmt/format.h>",
        "",
        "namespace quorvel::strings::table {",
        "",
        "namespace say {",
        "",
    ]
    for name in names:
        key = keys[name]
        base = resolved(keys, key)
        if "both" in base.texts:
            h.append(f"// \"{comment_text(base.texts['both'][0])}\"")
        else:
            h.append(f"// en \"{comment_text(base.texts['en'][0])}\"")
            h.append(f"// zh \"{comment_text(base.texts['zh'][0])}\"")
        h.append(signature(key, base.args) + ";")
        h.append("")

        one = "both" in base.texts
        c.append(signature(key, base.args, named=not one) + " {")
        if key.same_as is not None:
            call = ", ".join(["lang" if not one else "Lang{}"] + [f"a{i}" for i in range(len(base.args))])
            c.append(f"  return {base.name}({call});")
        else:
            marked = "".join(f", Marked(a{i})" for i in range(len(base.args)))

            def body(text):
                if not base.args:
                    return f"spaced({cxx_string(text)})"
                return f"spaced(fmt::format({cxx_string(text)}{marked}))"

            if one:
                c.append(f"  return {body(base.texts['both'][0])};")
            else:
                c.append(f"  if (lang.byte == 0) return {body(base.texts['zh'][0])};")
                c.append(f"  return {body(base.texts['en'][0])};")
        c.append("}")
        c.append("")
    h.append("}  // namespace quorvel::strings::table::say")
    c.append("}  // namespace say")
    c.append("")
    c.append("namespace {")
    c.append("")
    blob = codegen.TextBlob()
    rows = []
    for name in names:
        key = keys[name]
        base = resolved(keys, key)
        en = base.texts["both" if "both" in base.texts else "en"][0]
        zh = base.texts["both" if "both" in base.texts else "zh"][0]
        letters = "".join(TYPES[t][1] for t in base.args)
        en_omits = "".join(str(i) for i in sorted(base.omits["en"]))
        zh_omits = "".join(str(i) for i in sorted(base.omits["zh"]))
        same = key.same_as or ""
        rows.append([blob.place(field) for field in (name, letters, en, zh, en_omits, zh_omits, same)])
    c += blob.definition("entry_text")
    c.append("")
    c.append("// Where each field of an entry is in entry_text: offsets, so that the table")
    c.append("// is not relocated at every start (only the table's tests read it).")
    c.append("struct EntryPlace {")
    c.append("  std::uint32_t at;")
    c.append("  std::uint32_t size;")
    c.append("};")
    c.append("")
    c.append(f"constexpr std::array<std::array<EntryPlace, 7>, {len(names)}> entry_places{{{{")
    for row in rows:
        c.append("    {{" + ", ".join(f"{{{at}, {size}}}" for at, size in row) + "}},")
    c.append("}};")
    c.append("")
    c.append("std::string_view entry_field(const EntryPlace& place) { return std::string_view(entry_text + place.at, place.size); }")
    c.append("")
    c.append("}  // namespace")
    c.append("")
    c.append("std::span<const Entry> entries() {")
    c.append("  static const std::array<Entry, entry_places.size()> made = [] {")
    c.append("    std::array<Entry, entry_places.size()> out{};")
    c.append("    for (std::size_t i = 0; i < out.size(); ++i) {")
    c.append("      const auto& f = entry_places[i];")
    c.append("      out[i] = Entry{entry_field(f[0]), entry_field(f[1]), entry_field(f[2]), entry_field(f[3]),")
    c.append("                     entry_field(f[4]), entry_field(f[5]), entry_field(f[6])};")
    c.append("    }")
    c.append("    return out;")
    c.append("  }();")
    c.append("  return made;")
    c.append("}")
    c.append("")
    c.append("")
    c.append("}  // namespace quorvel::strings::table")
    write_if_changed(out_hpp, "\n".join(h) + "\n")
    write_if_changed(out_cpp, "\n".join(c) + "\n")


def main(argv):
    require_all = "--require-all" in argv
    args = []
    for a in argv[1:]:
        if a == "--require-all":
            continue
        if a.startswith("--setting="):
            name, _, value = a[len("--setting="):].partition("=")
            SETTINGS[name] = value
            continue
        args.append(a)
    if len(args) < 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    keys_txt, out_hpp, out_cpp, *messages = args
    try:
        listed = read_keys(keys_txt)
        keys = {}
        for path in sorted(messages):
            read_messages(path, listed, keys)
        check(keys)
        if require_all:
            missing = [k for k in listed if k not in keys]
            if missing:
                fail(keys_txt, f"{len(missing)} key(s) without texts: {', '.join(missing)}")
        generate(keys, out_hpp, out_cpp)
    except Refused as e:
        print(f"message table: {e}", file=sys.stderr)
        return 1
    except (OSError, UnicodeDecodeError) as e:
        print(f"message table: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
