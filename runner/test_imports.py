"""The tool's parts import one another one way: the commands hand the program records
down, so that the report and the results name no program and a program's module may
use both; no circle runs between the packages, and no module of the tool leans on a
test or on what the tests share; the tests share what lives in fixtures/, never one
another."""
import ast
import os
import unittest

RUNNER_DIR = os.path.dirname(os.path.abspath(__file__))
FIXTURES = "fixtures"


def is_test(relative):
    name = os.path.basename(relative)
    return name.startswith("test_") or name.endswith("_test.py")


def units():
    """{unit: [module paths relative to the tool's folder]}: a unit is a package (a
    folder with __init__.py) or a module beside suite_measure.py."""
    found = {}
    for folder, folders, files in os.walk(RUNNER_DIR):
        folders[:] = [name for name in folders if not name.startswith((".", "__"))]
        relative_folder = os.path.relpath(folder, RUNNER_DIR)
        if relative_folder != "." and not os.path.exists(os.path.join(folder, "__init__.py")):
            continue
        for name in files:
            if name.endswith(".py"):
                relative = os.path.normpath(os.path.join(relative_folder, name))
                unit = relative.split(os.sep)[0] if os.sep in relative else name[:-3]
                found.setdefault(unit, []).append(relative)
    return found


def imports_of(relative, known):
    """(the tool's module named, line) of each import in the module, in functions too."""
    with open(os.path.join(RUNNER_DIR, relative), encoding="utf-8") as file:
        tree = ast.parse(file.read(), relative)
    named = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            named += [(alias.name, node.lineno) for alias in node.names]
        elif isinstance(node, ast.ImportFrom) and node.module and not node.level:
            named += [(f"{node.module}.{alias.name}", node.lineno) for alias in node.names]
    return [(name, line) for name, line in named if name.split(".")[0] in known]


def tool_imports():
    """[(importing unit, imported unit, the module named, where)] of the tool's own
    modules: no test, nothing the tests share."""
    found = units()
    edges = []
    for unit, modules in found.items():
        if unit == FIXTURES:
            continue
        for relative in modules:
            if is_test(relative):
                continue
            for name, line in imports_of(relative, found):
                imported = name.split(".")[0]
                if imported != unit:
                    edges.append((unit, imported, name, f"{relative}:{line}"))
    return edges


def circle(edges):
    """A list of units that import one another round in a circle, or None."""
    following = {}
    for importer, imported, *_ in edges:
        following.setdefault(importer, set()).add(imported)
    done, path = set(), []

    def visit(unit):
        if unit in path:
            return path[path.index(unit):] + [unit]
        if unit in done:
            return None
        path.append(unit)
        for imported in sorted(following.get(unit, ())):
            if found := visit(imported):
                return found
        path.pop()
        done.add(unit)
        return None

    for unit in sorted(following):
        if found := visit(unit):
            return found
    return None


# Imports that would turn the flow around, and why each may not be.
FORBIDDEN = [
    ("report", "programs", "the views are handed the program records"),
    ("results", "programs", "the saved file's checks are handed the program records"),
    ("results", "report", "what is measured and saved knows nothing of how it is shown"),
    ("running", "programs", "the rounds run the programs the command planned"),
    ("machine", "programs", "the machine record is the same whatever is measured"),
]


class Imports(unittest.TestCase):
    def test_no_circle_runs_between_the_tools_parts(self):
        edges = tool_imports()
        self.assertTrue(any(imported == "programs" for _, imported, *_ in edges))
        found = circle(edges)
        self.assertIsNone(found, found and "\n".join(
            [" -> ".join(found)] + [f"{where}: {name}" for importer, imported, name, where in edges
                                    if (importer, imported) in zip(found, found[1:])]))

    def test_the_report_and_the_results_name_no_program(self):
        edges = tool_imports()
        for importer, imported, why in FORBIDDEN:
            with self.subTest(importer=importer, imported=imported):
                self.assertEqual([f"{where}: {name}" for unit, into, name, where in edges
                                  if (unit, into) == (importer, imported)], [], why)

    def test_no_module_of_the_tool_imports_a_test_or_a_fixture(self):
        found = units()
        leaning = []
        for unit, modules in found.items():
            for relative in modules:
                if is_test(relative):
                    continue
                for name, line in imports_of(relative, found):
                    parts = name.split(".")
                    if any(part.startswith("test_") for part in parts) or (
                            unit != FIXTURES and parts[0] == FIXTURES):
                        leaning.append(f"{relative}:{line}: {name}")
        self.assertEqual(leaning, [])

    def test_no_test_imports_another_test(self):
        found = units()
        leaning = [f"{relative}:{line}: {name}" for modules in found.values() for relative in modules
                   if is_test(relative)
                   for name, line in imports_of(relative, found)
                   if any(part.startswith("test_") or part.endswith("_test") for part in name.split("."))]
        self.assertEqual(leaning, [], "what tests share lives in fixtures/")

    def test_a_circle_is_found_and_named(self):
        edges = [("a", "b", "b.x", "a.py:1"), ("b", "c", "c.y", "b.py:1"), ("c", "a", "a.z", "c.py:1"),
                 ("a", "d", "d.w", "a.py:2")]
        self.assertEqual(circle(edges), ["a", "b", "c", "a"])
        self.assertIsNone(circle(edges[:2] + edges[3:]))


if __name__ == "__main__":
    unittest.main()
