"""Every name the command set reads from `state` is declared on the host's surface
(`velkor.cli.host.surface.HostSurface`), and every name declared there is the host's: a command
that reads a new name, or a host that loses one, fails here with the names and where they are read.
The order gate's reads of what it is made with are held to the gate's declared collaborators."""

from __future__ import annotations

import re
from pathlib import Path

from velkor.cli.host.surface import (
    GateClient,
    GateContracts,
    GateInstruments,
    GateQuotes,
    HostSurface,
)

ROOT = Path(__file__).resolve().parents[2]
# The command set and what reaches `state` with it: commands, their kit and helpers, the instrument
# database, the calculator, the data gateway's streamer (the utility library and the runtime hold
# no host).
SOURCES = ROOT / "src" / "velkor"
GATE = SOURCES / "ordergate"
# A read of a host name: `state.attr("x")`, `....attr("state").attr("x")`, and the optional
# reads (`getattr(state, "x", ...)`, `vk::optional_attr(state, "x")`).
READS = (
    re.compile(r'\bstate\.attr\("(\w+)"\)'),
    re.compile(r'\.attr\("state"\)\.attr\("(\w+)"\)'),
    re.compile(r'(?:getattr|hasattr|optional_attr)\(\s*state\s*,\s*"(\w+)"'),
    re.compile(r'builtin\("(?:get|has)attr"\)\(\s*state\s*,\s*"(\w+)"'),
)
# The gate's reads of what it is made with: `....attr("quotes").attr("x")`, `idb().attr("x")`,
# and the same through a name the field is held in (`const nb::object broker = gate.attr(...)`).
GATE_READS = {
    "quotes": GateQuotes,
    "contracts": GateContracts,
    "_client": GateClient,
    "idb": GateInstruments,
}


def declared(protocol) -> set[str]:
    names = set(getattr(protocol, "__annotations__", {}))
    for cls in protocol.__mro__:
        if cls.__module__.startswith("velkor"):
            names |= {n for n in vars(cls) if not n.startswith("_")}
    return names


def reads(patterns, files) -> dict[str, set[str]]:
    found: dict[str, set[str]] = {}
    for path in files:
        text = path.read_text(encoding="utf-8")
        for pattern in patterns:
            for match in pattern.finditer(text):
                found.setdefault(match.group(1), set()).add(str(path.relative_to(ROOT)))
    return found


def sources(folder, *, beside=None):
    return [
        p
        for p in sorted(folder.rglob("*"))
        if p.suffix in (".cpp", ".hpp") and (beside is None or beside not in p.parents)
    ]


def test_every_name_the_command_set_reads_from_state_is_declared():
    found = reads(READS, sources(SOURCES, beside=GATE))
    assert len(found) > 40  # the patterns still read the sources
    missing = {name: where for name, where in found.items() if name not in declared(HostSurface)}
    assert not missing, "read from state but not declared on HostSurface:\n" + "\n".join(
        f"{name}: {', '.join(sorted(where))}" for name, where in sorted(missing.items())
    )


def test_every_declared_name_is_the_hosts(sim_host):
    lost = sorted(name for name in declared(HostSurface) if not hasattr(sim_host, name))
    assert not lost, f"declared on HostSurface, but the host has no {lost}"


def test_the_gates_reads_of_what_it_is_made_with_are_declared():
    files = sources(GATE)
    for field, protocol in GATE_READS.items():
        patterns = [re.compile(rf'attr\("{field}"\)(?:\(\))?\.attr\("(\w+)"\)')]
        held = re.compile(rf'nb::object (\w+) = \w+\.attr\("{field}"\)(?:\(\))?;')
        for name in {m[1] for path in files for m in held.finditer(path.read_text())}:
            patterns.append(re.compile(rf'\b{name}\.attr\("(\w+)"\)'))
        found = reads(patterns, files)
        assert found, field
        missing = sorted(set(found) - declared(protocol))
        assert not missing, (
            f"the gate reads {missing} of its {field}, not declared on {protocol.__name__}"
        )
