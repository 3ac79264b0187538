"""The user's formula files: `FormulaSkelvineer` loads them into a formula registry."""

import sys
from pathlib import Path

import pytest

import velkor.formulas
import velkor.formulas.indicators  # noqa: F401  (registers the built-in formulas)
from velkor.formulas import FormulaRegistry, skelvine
from velkor.formulas.skelvine import PRESET_NAMES, FormulaSkelvineer

BUILT_IN = [
    "SMA_20",
    "SMA_50",
    "SMA_200",
    "EMA_12",
    "EMA_26",
    "RSI_14",
    "RSI_7",
    "ATR_14",
    "MACD_12_26_9",
    "BB_20_2",
    "KDJ_9_3_3",
    "WR_14",
    "CCI_20",
    "OBV",
    "TD9",
    "TD_SEQ",
]


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A private home directory (the default formulas live under it) and a clean module state."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("VELKOR_DATA_DIR", str(tmp_path / "data"))
    monkeypatch.setattr(skelvine, "_loaded_modules", set())
    return home


@pytest.fixture
def presets():
    """A registry holding the built-in formulas only, as the terminal starts."""
    reg = FormulaRegistry()
    for name in velkor.formulas.registry.list():
        if name in BUILT_IN:
            reg.register(name, velkor.formulas.registry.get(name))
    assert reg.list() == BUILT_IN
    return reg


def write(directory: Path, files: dict) -> Path:
    directory.mkdir(parents=True, exist_ok=True)
    for name, text in files.items():
        (directory / name).write_text(text)
    return directory


FILES = {
    "mine.py": "from math import sqrt\nLIMIT = 3\n"
    "def ema_cross(bars):\n    return {'value': len(bars)}\n"
    "def _helper(bars):\n    return {}\n"
    "class Band:\n    def __call__(self, bars):\n        return {'value': 0.0}\n",
    "Zeta.py": "def Foo(bars):\n    return {'value': 'upper'}\ndef foo(bars):\n    return {'value': 'lower'}\n",
    "_private.py": "def hidden(bars):\n    return {}\n",
    "__init__.py": "def marker(bars):\n    return {}\n",
    "broken.py": "def early(bars):\n    return {}\nraise ValueError('no good')\n",
    "notes.txt": "def text(bars):\n    return {}\n",
}


def test_scan_registers_every_public_callable_of_each_file_in_order(home, tmp_path, logs):
    reg = FormulaRegistry()
    directory = write(tmp_path / "formulas", FILES)
    assert FormulaSkelvineer(directory).scan_and_register(reg) == 5
    # "Zeta.py" before "broken.py" before "mine.py"; names in character-code order within a file
    assert reg.list() == ["ZETA.FOO", "MINE.BAND", "MINE.EMA_CROSS", "MINE.SQRT"]
    assert reg.get("ZETA.FOO")([]) == {"value": "lower"}  # foo comes after Foo: registered last
    assert reg.get("MINE.EMA_CROSS")([1, 2]) == {"value": 2}
    import math

    assert reg.get("MINE.SQRT") is math.sqrt  # imported under its own name: a formula too
    assert skelvine._loaded_modules == {"velkor_custom_Zeta", "velkor_custom_mine"}
    assert not any(name.startswith("velkor_custom_") for name in sys.modules)
    # the failing file is skipped, but not silently
    (warning,) = logs.messages("WARNING")
    assert "broken.py" in warning and "ValueError" in warning and "no good" in warning


def test_scan_creates_a_missing_directory_and_takes_a_given_one_literally(
    home, tmp_path, monkeypatch
):
    missing = tmp_path / "a" / "b" / "formulas"
    assert FormulaSkelvineer(str(missing)).scan_and_register(FormulaRegistry()) == 0
    assert missing.is_dir()
    monkeypatch.chdir(tmp_path)
    reloader = FormulaSkelvineer("~/formulas")
    assert reloader.formulas_dir == Path("~/formulas")
    reloader.scan_and_register(FormulaRegistry())
    assert (tmp_path / "~" / "formulas").is_dir() and not (home / "formulas").exists()


def test_default_directory_is_under_home_whatever_the_data_directory(home):
    assert FormulaSkelvineer().formulas_dir == home / ".velkor" / "formulas"
    assert FormulaSkelvineer(None).formulas_dir == home / ".velkor" / "formulas"


def test_scanning_twice_registers_again_and_records_each_module_once(home, tmp_path):
    reg = FormulaRegistry()
    reloader = FormulaSkelvineer(write(tmp_path / "f", {"one.py": "def a(bars):\n    return {}\n"}))
    assert reloader.scan_and_register(reg) == 1
    first = reg.get("ONE.A")
    assert reloader.scan_and_register(reg) == 1
    assert reg.list() == ["ONE.A"] and reg.get("ONE.A") is not first  # a fresh module each time
    assert skelvine._loaded_modules == {"velkor_custom_one"}


@pytest.mark.parametrize("error", ["SystemExit(3)", "KeyboardInterrupt()"])
def test_exit_and_interrupt_from_a_file_reach_the_caller(home, tmp_path, error):
    reg = FormulaRegistry()
    directory = write(
        tmp_path / "f",
        {
            "a.py": "def a(bars):\n    return {}\n",
            "b.py": f"raise {error}\n",
            "c.py": "def c(bars):\n    return {}\n",
        },
    )
    with pytest.raises((SystemExit, KeyboardInterrupt)):
        FormulaSkelvineer(directory).scan_and_register(reg)
    assert reg.list() == ["A.A"] and skelvine._loaded_modules == {
        "velkor_custom_a"
    }  # what was done stays


def test_a_registry_that_refuses_ends_the_scan(home, tmp_path):
    class Refusing(FormulaRegistry):
        def register(self, name, formula):
            if name == "B.B":
                raise RuntimeError("full")
            super().register(name, formula)

    reg = Refusing()
    directory = write(
        tmp_path / "f", {f"{x}.py": f"def {x}(bars):\n    return {{}}\n" for x in "abc"}
    )
    with pytest.raises(RuntimeError, match="full"):
        FormulaSkelvineer(directory).scan_and_register(reg)
    assert reg.list() == ["A.A"]


def test_presets_are_every_built_in_formula(presets):
    assert PRESET_NAMES == set(BUILT_IN)
    # with only the built-in formulas registered there is nothing custom, and nothing to remove
    assert FormulaSkelvineer.list_custom_formulas(presets) == []
    assert FormulaSkelvineer.unregister_non_preset(presets) == 0
    assert presets.list() == BUILT_IN


def test_custom_formulas_are_listed_and_removed_beside_the_presets(home, tmp_path, presets):
    directory = write(
        tmp_path / "f", {"mine.py": "def a(bars):\n    return {}\ndef b(bars):\n    return {}\n"}
    )
    FormulaSkelvineer(directory).scan_and_register(presets)
    presets.register("OTHER", lambda bars: {})
    assert FormulaSkelvineer.list_custom_formulas(presets) == ["MINE.A", "MINE.B", "OTHER"]
    assert FormulaSkelvineer.unregister_non_preset(presets) == 3
    assert presets.list() == BUILT_IN


def test_reload_forgets_the_loaded_modules_and_scans_the_default_directory(home, tmp_path, presets):
    write(home / ".velkor" / "formulas", {"home.py": "def a(bars):\n    return {}\n"})
    elsewhere = write(
        tmp_path / "f", {"x.py": "def a(bars):\n    return {}\ndef b(bars):\n    return {}\n"}
    )
    assert FormulaSkelvineer(elsewhere).scan_and_register(presets) == 2
    sys.modules["velkor_custom_x"] = stale = type(sys)(
        "velkor_custom_x"
    )  # as if someone had entered it
    try:
        assert FormulaSkelvineer.reload_custom_formulas(presets) == 1
        assert sys.modules.get("velkor_custom_x") is not stale
    finally:
        sys.modules.pop("velkor_custom_x", None)
    assert presets.list() == BUILT_IN + ["HOME.A"]
    assert skelvine._loaded_modules == {"velkor_custom_home"}
    (home / ".velkor" / "formulas" / "home.py").unlink()  # a deleted file loses its formulas
    assert FormulaSkelvineer.reload_custom_formulas(presets) == 0
    assert presets.list() == BUILT_IN
