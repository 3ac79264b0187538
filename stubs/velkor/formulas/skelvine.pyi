"""
Loads the user's formula files into the formula registry, beside the built-in formulas.
"""

import dataclasses
import pathlib._local


PRESET_NAMES: set = ...

@dataclasses.dataclass
class FormulaSkelvineer:
    """
    Registers the callables of the formula files in `formulas_dir` (by default
    ~/.velkor/formulas) in a formula registry, as STEM.NAME in upper case.

    A formula file runs with the terminal's rights: every public callable in it,
    imported ones included, becomes a formula.
    """

    formulas_dir: pathlib._local.Path = ...

    def __post_init__(self) -> None: ...

    def scan_and_register(self, registry: object) -> int:
        """
        Load every formula file of `formulas_dir` (creating it when missing) and register its
        callables; answers the number of registrations.
        """

    @staticmethod
    def unregister_non_preset(registry: object) -> int:
        """
        Remove every formula that is not a preset; answers how many were removed.
        """

    @staticmethod
    def reload_custom_formulas(registry: object) -> int:
        """
        Remove the custom formulas, forget their modules and scan the default directory
        again; answers the number of registrations of that scan.
        """

    @staticmethod
    def list_custom_formulas(registry: object) -> list[str]:
        """The registered names that are not presets, in the registry's order."""
