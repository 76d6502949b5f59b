"""docs/settings.md's reference table names every QIMO_* variable the service reads, each exactly
once, with a default, a range and a meaning, and no variable the service does not read. A variable
counts as read when its name stands in a string literal of the service's sources (src/, the unit
tests beside them left out): getenv's argument, or the name a setting's error message gives.
Names in comments do not count. The other variables of the table (SSL_CERT_FILE, ...) must be read
in the same sense. And the check itself notices a broken table."""

import pathlib
import re
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCES = ROOT / "src"
REFERENCE = ROOT / "docs" / "settings.md"
SETTING = re.compile(r"QIMO_[A-Z0-9_]*[A-Z0-9]")
VARIABLE = re.compile(r"`([A-Z][A-Z0-9_]*)`")


def in_number(code, i):
    """Whether position i follows the digits of a number literal (so a quote there separates
    digits)."""
    start = i
    while start > 0 and (code[start - 1].isalnum() or code[start - 1] in "_'"):
        start -= 1
    return start < i and code[start].isdigit()


def string_literals(code):
    """The contents of the string literals of C++ source text; comments and character literals
    are skipped, raw strings (R"delim(...)delim") read whole."""
    literals = []
    i, n = 0, len(code)
    while i < n:
        c = code[i]
        if code.startswith("//", i):
            end = code.find("\n", i)
            i = n if end < 0 else end
        elif code.startswith("/*", i):
            end = code.find("*/", i + 2)
            i = n if end < 0 else end + 2
        elif c == "R" and i + 1 < n and code[i + 1] == '"' and not (i > 0 and (code[i - 1].isalnum() or code[i - 1] == "_")):
            open_paren = code.find("(", i + 2)
            delimiter = code[i + 2:open_paren]
            close = code.find(")" + delimiter + '"', open_paren)
            literals.append(code[open_paren + 1:close])
            i = close + len(delimiter) + 2
        elif c == "'" and in_number(code, i):
            i += 1  # a digit separator (86'400)
        elif c in "\"'":
            j = i + 1
            while j < n and code[j] != c:
                j += 2 if code[j] == "\\" else 1
            if c == '"':
                literals.append(code[i + 1:j])
            i = j + 1
        else:
            i += 1
    return literals


def names_read(sources=SOURCES, pattern=SETTING):
    """Names matching pattern in the string literals of the service's sources."""
    names = set()
    for path in sorted(sources.rglob("*")):
        if path.suffix not in (".cpp", ".hpp") or path.name.endswith("_test.cpp"):
            continue
        for literal in string_literals(path.read_text(encoding="utf-8")):
            names.update(pattern.findall(literal))
    return names


def reference_rows(text):
    """The rows of the table under "## Reference": lists of cells, header and rule left out."""
    section = text.split("\n## Reference\n", 1)
    if len(section) != 2:
        raise AssertionError("docs/settings.md has no \"## Reference\" section")
    body = section[1].split("\n## ", 1)[0]
    lines = [line for line in body.splitlines() if line.startswith("|")]
    if len(lines) < 3 or not re.fullmatch(r"\|(\s*-+\s*\|)+", lines[1]):
        raise AssertionError("the Reference section holds no table")
    header = [cell.strip() for cell in lines[0].strip("|").split("|")]
    if header != ["variable", "default", "range or format the code accepts", "meaning"]:
        raise AssertionError(f"unexpected table header {header}")
    return [[cell.strip() for cell in line.strip("|").split("|")] for line in lines[2:]]


def reference_problems(text, read):
    """What is wrong with the reference table, given the QIMO_* names the code reads."""
    problems = []
    seen = {}
    for row in reference_rows(text):
        if len(row) != 4:
            problems.append(f"row with {len(row)} cells: {row}")
            continue
        variable, default, accepted, meaning = row
        names = VARIABLE.findall(variable)
        if not names:
            problems.append(f"row names no variable: {row}")
        for name in names:
            seen[name] = seen.get(name, 0) + 1
            for column, value in (("default", default), ("range", accepted), ("meaning", meaning)):
                if not value:
                    problems.append(f"{name}: empty {column}")
    settings = {name for name in seen if name.startswith("QIMO_")}
    for name in sorted(read - settings):
        problems.append(f"{name}: read by the code, missing from the reference")
    for name in sorted(settings - read):
        problems.append(f"{name}: in the reference, never read by the code")
    for name, count in sorted(seen.items()):
        if count > 1:
            problems.append(f"{name}: listed {count} times")
    others = {name for name in seen if not name.startswith("QIMO_")}
    if others:
        other_read = names_read(pattern=re.compile("|".join(map(re.escape, sorted(others)))))
        for name in sorted(others - other_read):
            problems.append(f"{name}: in the reference, never read by the code")
    return problems


class SettingsReference(unittest.TestCase):
    def setUp(self):
        self.read = names_read()
        self.text = REFERENCE.read_text(encoding="utf-8")

    def test_the_code_reads_settings(self):
        # The collection itself works: settings the service has always had are found.
        for name in ("QIMO_PORT", "QIMO_ADMIN_ADDR", "QIMO_ISBN_CACHE_TTL", "QIMO_CLIENT_PROXY_ALLOW"):
            self.assertIn(name, self.read)
        self.assertNotIn("QIMO_VERSION", self.read)  # a compile definition, not a setting

    def test_reference_lists_each_setting_once_with_default_and_range(self):
        self.assertEqual(reference_problems(self.text, self.read), [])

    def test_literals_are_told_from_comments(self):
        code = ('// QIMO_IN_LINE_COMMENT\n/* QIMO_IN_BLOCK_COMMENT */\n'
                'f("QIMO_A", \'"\', R"x(QIMO_B)x", "say \\"QIMO_C\\"", 86\'400\'000, L\'"\');\n'
                'const char* url = "https://QIMO_D"; // QIMO_AFTER_URL\n')
        found = set()
        for literal in string_literals(code):
            found.update(SETTING.findall(literal))
        self.assertEqual(found, {"QIMO_A", "QIMO_B", "QIMO_C", "QIMO_D"})

    def test_broken_references_are_noticed(self):
        row = next(line for line in self.text.splitlines() if line.startswith("| `QIMO_PORT` |"))
        cells = row.split(" | ")
        cases = {
            "a setting missing": self.text.replace(row + "\n", ""),
            "a setting twice": self.text.replace(row, row + "\n" + row),
            "an empty default": self.text.replace(row, " | ".join([cells[0], ""] + cells[2:])),
            "an empty range": self.text.replace(row, " | ".join(cells[:2] + [""] + cells[3:])),
            "a setting the code does not read": self.text.replace(
                row, row + "\n| `QIMO_NOT_READ` | `1` | 1 to 2 | nothing |"),
            "another variable the code does not read": self.text.replace(
                row, row + "\n| `SSL_NOT_READ` | unset | a file | nothing |"),
        }
        for name, text in cases.items():
            with self.subTest(name):
                self.assertNotEqual(text, self.text)
                self.assertNotEqual(reference_problems(text, self.read), [])
        self.assertNotEqual(reference_problems(self.text, self.read | {"QIMO_NEW_SETTING"}), [])


if __name__ == "__main__":
    unittest.main()
