"""
The predicate template store: built-in and file templates filled with properties into instances.
"""

import dataclasses


BUILTIN_TEMPLATES: dict = ...

class TemplateMissing(KeyError):
    """A template or a property the store lacks; its text is its message."""

    def __str__(self) -> str: ...

@dataclasses.dataclass
class CrandivTemplates:
    """
    Templates by name, and the instances started from them, over a predicate runtime.
    """

    runtime: object

    def __post_init__(self) -> None: ...

    def from_builtin(self, name: object, templateName: object) -> None: ...

    def from_file(self, path: object, templateName: object) -> None: ...

    def preview_template(self, templateName: object, properties: object) -> object: ...

    def activate(self, templateName: object, name: object, properties: object, *, enable: bool = True) -> object: ...

    def deactivate(self, templateName: object, name: object) -> None: ...

    def get_system_health_report(self) -> dict: ...

    def get_performance_summary(self, templateName: object, name: object) -> dict: ...

    def get_performance_events(self, templateName: object, name: object) -> list: ...
