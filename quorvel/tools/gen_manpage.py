#!/usr/bin/env python3
"""The manual page quorvel(1), made from the built program's own help.

    gen_manpage.py <quorvel> <quorvel.1.gz>

Runs `quorvel --help` in English, then `--help` of every command its command
list names and of every command below those, and writes each page as roff:
the program's page as NAME, SYNOPSIS, DESCRIPTION, OPTIONS and EXIT STATUS,
then COMMANDS, the command list followed by each command's page. The program
runs with a home and app-data folder of its own, so that the build's user is
left alone. The page is compressed as Debian wants it: gzip at its best, with
no name or time in the header.
"""
import gzip
import os
import re
import subprocess
import sys
import tempfile

# A heading of the page: "Options:", "Exit codes:".
HEADING = re.compile(r"[A-Z][a-z]+( [a-z]+)*:")


def help_of(program, path, scratch):
    env = {
        "PATH": "/usr/bin:/bin",
        "HOME": os.path.join(scratch, "home"),
        "QUORVEL_APP_DATA": os.path.join(scratch, "app"),
        "LANG": "C.UTF-8",
        "TZ": "UTC",
        "NO_COLOR": "1",
        # A sanitizer build's program: a leak at exit is no fault of its help.
        "ASAN_OPTIONS": "detect_leaks=0",
    }
    done = subprocess.run([program, *path, "--help"], env=env, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        sys.exit(f"gen_manpage: {' '.join(['quorvel', *path, '--help'])} exited {done.returncode}: {done.stderr}")
    return done.stdout


def version_of(program, scratch):
    env = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(scratch, "home"),
           "QUORVEL_APP_DATA": os.path.join(scratch, "app"), "LANG": "C.UTF-8", "ASAN_OPTIONS": "detect_leaks=0"}
    return subprocess.run([program, "--version"], env=env, capture_output=True, text=True, check=True).stdout.strip()


class Page:
    """One help page: its description, usage line and headed sections."""

    def __init__(self, text):
        self.description = []  # paragraphs
        self.usage = ""
        self.sections = []  # (heading, [(term, [description lines])] or None, [plain lines])
        lines = text.rstrip("\n").split("\n")
        i = 0
        paragraph = []
        while i < len(lines) and not lines[i].startswith("Usage: "):
            if lines[i].strip():
                paragraph.append(lines[i].strip())
            elif paragraph:
                self.description.append(" ".join(paragraph))
                paragraph = []
            i += 1
        if paragraph:
            self.description.append(" ".join(paragraph))
        if i < len(lines):
            self.usage = lines[i][len("Usage: "):].strip()
            i += 1
        # Headed lists, and the text at the left edge after them (a heading of
        # None: its paragraphs).
        heading = None
        body = []

        def close():
            if heading is not None:
                self.sections.append((heading, items_of(body)))
            elif body:
                self.sections.append((None, paragraphs_of(body)))

        for text in lines[i:]:
            if HEADING.fullmatch(text):
                close()
                heading, body = text[:-1], []
            elif text and not text[0].isspace() and heading is not None:
                close()
                heading, body = None, [text]
            else:
                body.append(text)
        close()

    def section(self, heading):
        for h, items in self.sections:
            if h == heading:
                return items
        return []


def paragraphs_of(body):
    out, paragraph = [], []
    for text in body + [""]:
        if text.strip():
            paragraph.append(text.strip())
        elif paragraph:
            out.append(" ".join(paragraph))
            paragraph = []
    return out


def items_of(body):
    """The items of a list section: a term, then its description's lines. A
    line further in than where the item's description starts (or, for a term
    alone on its line, further in than the term) continues it."""
    items = []
    column = 0  # where the last item's description starts
    for text in body:
        if not text.strip():
            continue
        indent = len(text) - len(text.lstrip(" "))
        if items and indent >= column:
            items[-1][1].append(text.strip())
            continue
        term, gap, rest = text.strip().partition("  ")
        rest = rest.strip()
        items.append((term.strip(), [rest] if rest else []))
        column = len(text) - len(text.lstrip(" ").partition("  ")[2].lstrip(" ")) if rest else indent + 1
    return items


def escaped(text):
    text = text.replace("\\", "\\e")
    return text


def literal(text):
    """A term or a command line: every hyphen a minus sign."""
    return escaped(text).replace("-", "\\-")


def line(text):
    """A line of running text that roff never reads as a request."""
    text = escaped(text)
    return "\\&" + text if text.startswith((".", "'")) else text


def items_roff(items, out):
    for term, description in items:
        out.append(".TP")
        out.append(f"\\fB{literal(term)}\\fR")
        if description:
            out.append(line(" ".join(description)))


def paragraphs_roff(paragraphs, out):
    for paragraph in paragraphs:
        out.append(".PP")
        out.append(line(paragraph))


def page_roff(page, out):
    paragraphs_roff(page.description, out)
    if page.usage:
        out.append(".PP")
        out.append(f"\\fBUsage:\\fR {literal(page.usage)}")
    for heading, items in page.sections:
        if heading is None:
            paragraphs_roff(items, out)
            continue
        out.append(".PP")
        out.append(f"\\fB{escaped(heading)}:\\fR")
        out.append(".RS 4")
        items_roff(items, out)
        out.append(".RE")


def commands_below(program, path, scratch, pages):
    page = Page(help_of(program, path, scratch))
    pages.append((path, page))
    for name, _ in page.section("Commands"):
        commands_below(program, [*path, name], scratch, pages)


def main():
    program, target = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="quorvel-man.") as scratch:
        pages = []
        commands_below(program, [], scratch, pages)
        version = version_of(program, scratch)
    _, root = pages[0]
    out = [
        '.\\" Made from the program\'s own help by gen_manpage.py; edit the help, not this page.',
        f'.TH QUORVEL 1 "" "{escaped(version)}" "User Commands"',
        ".SH NAME",
        f"quorvel \\- {line(root.description[0] if root.description else '')}",
        ".SH SYNOPSIS",
        f"\\fBquorvel\\fR {literal(root.usage.removeprefix('quorvel').strip())}",
        ".SH DESCRIPTION",
    ]
    paragraphs_roff(root.description[1:] or root.description, out)
    out.append(".SH OPTIONS")
    items_roff(root.section("Options"), out)
    for heading, items in root.sections:
        if heading in ("Commands", "Options"):
            continue
        if heading is None:
            paragraphs_roff(items, out)
            continue
        out.append(".SH " + ("\"EXIT STATUS\"" if heading == "Exit codes" else escaped(heading.upper())))
        items_roff(items, out)
    out.append(".SH COMMANDS")
    items_roff(root.section("Commands"), out)
    for path, page in pages[1:]:
        out.append(f'.SS "{literal(" ".join(["quorvel", *path]))}"')
        page_roff(page, out)
    text = ("\n".join(out) + "\n").encode("utf-8")
    with open(target, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw, mtime=0) as z:
            z.write(text)


if __name__ == "__main__":
    main()
