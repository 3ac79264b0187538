"""What docs/architecture.md states of the code and can be checked: the Python layers import
only what the map lets them (the C++ includes are held in test_habits.py) and the product
library's list of headers is its headers. And the README and the pages under docs/ link only to
pages and headings that exist, the README's first session being what the terminal shows. A rule
broken in the code, or changed in the code without the map, fails here."""

import ast
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SRC = ROOT / "src"
MAP = ROOT / "docs" / "architecture.md"
PROJECT = ("velkor", "halvix", "mortiva")


def module_name(path):
    parts = list(path.relative_to(SRC).with_suffix("").parts)
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def is_module(name):
    """A module or package of the project, Python or C++ (a name imported from one may be a
    submodule, as `from velkor import sim` is)."""
    base = SRC.joinpath(*name.split("."))
    return any(
        p.exists()
        for p in (base.with_suffix(".py"), base.with_suffix(".cpp"), base / "__init__.py")
    ) or (base.is_dir() and any(base.glob("*.cpp")))


def imported_modules(path):
    """The project modules a Python file imports, anywhere in it (inside functions and
    TYPE_CHECKING blocks too), relative imports resolved."""
    name = module_name(path)
    package = name.split(".") if path.name == "__init__.py" else name.split(".")[:-1]
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = package[: len(package) - node.level + 1] if node.level else []
            source = ".".join(base + ([node.module] if node.module else []))
            found.add(source)
            found.update(
                f"{source}.{alias.name}"
                for alias in node.names
                if is_module(f"{source}.{alias.name}")
            )
    return {module for module in found if module.split(".")[0] in PROJECT}


@pytest.fixture(scope="module")
def imports():
    return {module_name(p): imported_modules(p) for p in SRC.rglob("*.py")}


def within(module, *packages):
    return any(module == p or module.startswith(p + ".") for p in packages)


# (who, what of the project it may import): the rules of "What may depend on what".
RULES = {
    "the simulator imports only itself and the calendar": (
        lambda who: within(who, "velkor.sim"),
        lambda what, who: within(what, "velkor.sim", "velkor.sessions"),
    ),
    "the calendar imports nothing of the project": (
        lambda who: who == "velkor.sessions",
        lambda what, who: False,
    ),
    "a package's __init__ imports only within its package": (
        lambda who: (
            (SRC.joinpath(*who.split(".")) / "__init__.py").exists()
            and not within(who, "velkor.cli", "velkor.sim")
        ),
        lambda what, who: within(what, who),
    ),
    "nothing below the terminal imports it": (
        lambda who: not within(who, "velkor.cli"),
        lambda what, who: not within(what, "velkor.cli"),
    ),
}


@pytest.mark.parametrize("rule", RULES)
def test_python_imports_keep_the_layers(imports, rule):
    applies, allowed = RULES[rule]
    broken = {
        who: sorted(what for what in found if not allowed(what, who))
        for who, found in imports.items()
        if applies(who)
    }
    assert any(applies(who) for who in imports), f"no module the rule covers: {rule}"
    assert not {who: what for who, what in broken.items() if what}, rule


def test_the_terminal_imports_the_simulator_only_where_the_map_says(imports):
    """The gateway's process runs the stand-alone gateway; the host's in-process constructor,
    for tests and benches, builds the simulated broker. Any other import of the simulator, or
    one of these gone, is a change the map must tell."""
    reached = {
        who: {what for what in found if within(what, "velkor.sim")}
        for who, found in imports.items()
        if within(who, "velkor.cli")
    }
    assert {who: what for who, what in reached.items() if what} == {
        "velkor.cli": {"velkor.sim.broker"},
        "velkor.cli.simulated": {"velkor.sim.gateway.__main__"},
    }


def test_no_cpp_source_names_the_terminal_or_the_simulator():
    """C++ modules import by name at run time (vk::import<"...">), so the linker cannot hold this."""
    naming = sorted(
        str(p.relative_to(ROOT))
        for p in SRC.rglob("*")
        if p.suffix in (".cpp", ".hpp")
        and re.search(r"\"velkor\.(cli|sim)[.\"]", p.read_text(encoding="utf-8"))
    )
    assert not naming


def test_the_product_library_lists_every_header():
    """product.hpp includes, and names in its opening list, each header of the library, and the
    map names the same ones."""
    folder = SRC / "velkor" / "product"
    headers = {p.name for p in folder.glob("*.hpp")} - {"product.hpp"}
    text = (folder / "product.hpp").read_text(encoding="utf-8")
    included = set(re.findall(r'^#include "velkor/product/(\w+\.hpp)"', text, re.M))
    listed = set(re.findall(r"^//   (\w+\.hpp)\s", text, re.M))
    paragraph = MAP.read_text(encoding="utf-8").split("**Product library.**", 1)[1]
    in_map = set(re.findall(r"`(\w+\.hpp)`", paragraph.split("\n\n", 1)[0])) - {"product.hpp"}
    assert (included, listed, in_map) == (headers, headers, headers)


PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def anchors(page):
    """The anchors a page's headings make, as a renderer spells them."""
    return {
        re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
        for heading in re.findall(r"^#+ (.+)$", page.read_text(encoding="utf-8"), re.M)
    }


def test_the_pages_link_to_pages_and_headings_that_exist():
    """The README is a first page that sends the reader on: a page moved or a heading renamed
    must not leave a link to nothing."""
    broken = []
    for page in PAGES:
        text = re.sub(r"```.*?```", "", page.read_text(encoding="utf-8"), flags=re.S)
        for target in LINK.findall(text):
            if "://" in target:
                continue
            path, _, anchor = target.partition("#")
            linked = (page.parent / path).resolve() if path else page
            if not linked.exists() or (anchor and anchor not in anchors(linked)):
                broken.append(f"{page.relative_to(ROOT)}: {target}")
    assert not broken


def first_session():
    """The README's first session: the lines typed, the options given and what it shows."""
    section = (ROOT / "README.md").read_text(encoding="utf-8").split("## A first session", 1)[1]
    block = section.split("```\n", 2)[1].splitlines()
    command = " ".join(line.rstrip("\\ ") for line in block[:2])
    options = command.split("scripts/terminal", 1)[1].split("2>")[0].split()
    shown = block[2:]
    return (
        [line[len("velkor> ") :] for line in shown if line.startswith("velkor> ")],
        options,
        shown,
    )


def test_the_readmes_first_session_is_what_the_terminal_shows(run_terminal):
    """The first page shows a real session; the quotes' figures may move with the start's
    timing, the rest may not."""
    typed, options, shown = first_session()
    assert typed and "--echo" in options
    done = run_terminal(*typed, args=tuple(options), readable=True)

    def figures_apart(lines):
        return [
            re.sub(r"-?[\d.]+%?", "#", line) if line.startswith(":") else line for line in lines
        ]

    assert figures_apart(done.stdout.splitlines()) == figures_apart(shown), done.stderr
    assert done.returncode == 1  # the README says the refused order makes the run fail
