"""Every public function of the helper modules, given a number past any machine width in each
place of its arguments, answers or refuses it with an ordinary error that says so, never a
failed native conversion (a RuntimeError or MemoryError naming a C++ type)."""

import importlib
import inspect

import pytest

from velkor.helpers import convert_time

MODULES = [
    "velkor.helpers",
    "velkor.cmds.utils",
    "velkor.utils",
    "velkor.kabrenta",
    "velkor.morvatch",
    "velkor.calc",
    "halvix.numeric",
    "halvix.expand",
    "halvix.frame",
    "halvix.throvell",
    "halvix.timer",
]
HUGE = 10**30


def _functions():
    for name in MODULES:
        module = importlib.import_module(name)
        for attr in sorted(dir(module)):
            fn = getattr(module, attr)
            if attr.startswith("_") or inspect.isclass(fn) or not callable(fn):
                continue
            if getattr(fn, "__module__", name).split(".")[0] in ("velkor", "halvix"):
                yield f"{name}.{attr}", fn


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited:RuntimeWarning")
def test_no_function_leaks_a_native_conversion_failure():
    leaks = []
    for name, fn in _functions():
        for count in range(1, 5):
            for at in range(count):
                args = [HUGE if i == at else 0 for i in range(count)]
                try:
                    answer = fn(*args)
                    if inspect.iscoroutine(answer):
                        answer.close()
                except Exception as error:
                    text = f"{type(error).__name__}: {error}"
                    if "std::" in text or isinstance(error, (RuntimeError, MemoryError)):
                        leaks.append(f"{name}{tuple(args)} -> {text}")
    assert not leaks, "\n".join(leaks)


def test_a_bar_length_past_any_width_is_refused_by_name():
    with pytest.raises(ValueError, match="convert_time.*'seconds' must be from 1 to"):
        convert_time(HUGE)
    assert convert_time(2**40) == "1099511627776 secs"
