"""What the generators of compiled-in texts share: build settings named in
texts, C++ string literals, and writing an output only when it changed."""

import os
import re

SETTING_RE = re.compile(r"@([A-Z][A-Z0-9_]*)@")


def with_settings(text, settings, refuse):
    """The text with each @NAME@ replaced by its build setting; `refuse` is
    called with a message for a name that is not one."""

    def value(m):
        if m.group(1) not in settings:
            refuse(f"@{m.group(1)}@ is not a build setting given to the generator")
        return settings[m.group(1)]

    return SETTING_RE.sub(value, text)


def cxx_string(text):
    out = ['"']
    for ch in text:
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "?":
            out.append("\\?")  # no trigraph can form
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append(f'\\{ord(ch):03o}')
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


class TextBlob:
    """Many texts as one C++ character array and each text's place in it: a
    table of offsets needs no relocation when the program starts, as a table
    of pointers does. Equal texts share one place."""

    def __init__(self):
        self.parts = []
        self.size = 0
        self.places = {}

    def place(self, text):
        """The (offset, length) in bytes of `text` in the array."""
        if text not in self.places:
            self.places[text] = (self.size, len(text.encode("utf-8")))
            self.parts.append(text)
            self.size += self.places[text][1]
        return self.places[text]

    def definition(self, name):
        """The array's C++ definition, one literal per text."""
        lines = [f"constexpr char {name}[] ="]
        lines += [f"    {cxx_string(part)}" for part in self.parts] or ['    ""']
        lines[-1] += ";"
        return lines


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tmp = f"{path}.tmp-{os.getpid()}"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)
