"""The documents against the programs' declarations: docs/programs.md and the Windows
archive's README (package/README.txt) count the declared programs, name those that print
CSV, give each program's usage and CSV header as its declaration does, and show only
example rows that its row pattern matches; docs/building-and-testing.md's table of where
each program's code is names its declared folder, declaration, tool module, saved part
and contract test. Nothing is run."""
import os
import re
import sys
import unittest

import contract
import ctest_outcome

PROGRAMS_MD = os.path.join(contract.SOURCE_DIR, "docs", "programs.md")
README_TXT = os.path.join(contract.SOURCE_DIR, "package", "README.txt")
BUILDING_MD = os.path.join(contract.SOURCE_DIR, "docs", "building-and-testing.md")
NUMBERS = ("No", "One", "Two", "Three", "Four", "Five", "Six", "Seven", "Eight", "Nine", "Ten", "Eleven",
           "Twelve")
# A line of a block that is some program's CSV header: names that start with a letter.
HEADER_LIKE = re.compile(r"[a-z][a-z0-9_]*(?:,[a-z][a-z0-9_]*)+")


def read(path):
    with open(path, encoding="utf-8") as file:
        return file.read()


def one_line(text):
    return " ".join(text.split())


def usage(declaration):
    return one_line(" ".join(declaration["usage"]))


def row_pattern(declaration):
    return contract.declared_csv(declaration["name"])[1]


def markdown_spans(text):
    """The text of every fenced block and every inline code span."""
    fenced = re.findall(r"^```[a-z]*\n(.*?)^```", text, re.MULTILINE | re.DOTALL)
    inline = re.findall(r"`([^`\n]+)`", re.sub(r"^```.*?^```", "", text, flags=re.MULTILINE | re.DOTALL))
    return fenced, inline


def readme_headings(text):
    """{program: its usage} of the README's entries: a line at the margin that starts with
    NAME.exe, and the indented lines after it that go on with its options."""
    headings = {}
    lines = text.splitlines()
    for index, line in enumerate(lines):
        heading = re.match(r"([A-Z][a-z]+)\.exe\b(.*)", line)
        if heading:
            name, rest = heading.groups()
            for more in lines[index + 1:]:
                if not more.lstrip().startswith("[") or not more.startswith(" "):
                    break
                rest += " " + more
            headings.setdefault(name, []).append(one_line(name + rest))
    return headings


def readme_blocks(text):
    """[(first line, [the lines after it])] of every indented example block of the README."""
    blocks, current = [], None
    for line in text.splitlines():
        if line.startswith("        ") and line.strip():
            if current is None:
                current = (line.strip(), [])
                blocks.append(current)
            else:
                current[1].append(line.strip())
        else:
            current = None
    return blocks


class Documents(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.declarations = contract.declarations()
        cls.files = dict(zip((d["name"] for d in cls.declarations), contract.declaration_files()))
        cls.csv = [d for d in cls.declarations if d["output"].get("csv_header")]
        cls.documents = {"docs/programs.md": read(PROGRAMS_MD), "package/README.txt": read(README_TXT)}

    def test_count_the_programs_and_name_those_that_print_csv(self):
        count = NUMBERS[len(self.declarations)]
        csv_names = sorted(d["name"] for d in self.csv)
        for document, text in self.documents.items():
            with self.subTest(document=document):
                self.assertIsNotNone(re.search(rf"\b{count} console programs\b", text),
                                     f"it does not say \"{count} console programs\"")
                said = re.search(r"\(([A-Z][A-Za-z, \n]*): CSV rows\)", text)
                self.assertIsNotNone(said, "no list of the programs that print CSV rows")
                self.assertEqual(sorted(re.findall(r"[A-Z][a-z]+", said[1])), csv_names)

    def test_programs_md_gives_each_usage_as_declared(self):
        fenced, inline = markdown_spans(self.documents["docs/programs.md"])
        spans = [one_line(span) for span in fenced + inline]
        for declaration in self.declarations:
            with self.subTest(program=declaration["name"]):
                shown = [span for span in spans if span.startswith(declaration["name"] + " ")]
                self.assertEqual([span for span in shown if span != usage(declaration)], [])
                if usage(declaration) != declaration["name"]:
                    self.assertNotEqual(shown, [], "its usage is not shown")

    def test_the_readme_has_an_entry_for_each_program_with_its_declared_usage(self):
        headings = readme_headings(self.documents["package/README.txt"])
        self.assertEqual(sorted(headings), sorted(d["name"] for d in self.declarations))
        for declaration in self.declarations:
            with self.subTest(program=declaration["name"]):
                self.assertEqual(headings[declaration["name"]], [usage(declaration)])

    def test_csv_examples_are_under_their_declared_headers_and_match_the_rows(self):
        by_header = {d["output"]["csv_header"]: d for d in self.csv}
        fenced, _ = markdown_spans(self.documents["docs/programs.md"])
        blocks = {"docs/programs.md": [(lines[0], lines[1:]) for lines in (block.splitlines() for block in fenced)
                                       if lines],
                  "package/README.txt": readme_blocks(self.documents["package/README.txt"])}
        for document, found in blocks.items():
            with self.subTest(document=document):
                headers = [first for first, _ in found if HEADER_LIKE.fullmatch(first)]
                self.assertEqual(sorted(set(headers)), sorted(by_header))
                for first, rows in found:
                    if first in by_header:
                        pattern = row_pattern(by_header[first])
                        self.assertEqual([row for row in rows if row != "..." and not pattern.fullmatch(row)], [],
                                         first)

    def test_the_table_of_where_the_code_is_names_what_each_declaration_does(self):
        table = re.findall(r"^\| `([A-Z][a-z]+)` \| (.*) \|$", read(BUILDING_MD), re.MULTILINE)
        rows = {name: [cell.strip("` ") for cell in cells.split(" | ")] for name, cells in table}
        for declaration in self.declarations:
            with self.subTest(program=declaration["name"]):
                path = os.path.relpath(self.files[declaration["name"]], contract.SOURCE_DIR)
                self.assertEqual(rows.get(declaration["name"]), [
                    declaration["folder"] + "/", path.replace(os.sep, "/"),
                    f"runner/programs/{declaration['tool']['module']}.py", declaration["section"] or "-",
                    f"tests/{declaration['contract_test']}"])
        self.assertEqual(sorted(rows), sorted(d["name"] for d in self.declarations))


if __name__ == "__main__":
    sys.exit(ctest_outcome.run(unittest.defaultTestLoader.loadTestsFromModule(sys.modules["__main__"])))
