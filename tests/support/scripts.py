"""The repository's scripts as modules, for the tests that run them in process."""

import importlib.util
import sys
from pathlib import Path

SCRIPTS = Path(__file__).parents[2] / "scripts"


def load_script(name: str):
    """scripts/`name`.py, loaded once under `name`."""
    if name in sys.modules:
        return sys.modules[name]
    spec = importlib.util.spec_from_file_location(name, SCRIPTS / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module  # its records (dataclasses, pickled rows) look their module up
    spec.loader.exec_module(module)
    return module
