"""The terminal's commands, by category; `OP_MAP` maps category -> word -> command class.

The command set is loaded on first use of one of the public names, so that importing a
single command module does not import all of them.
"""

__all__ = ["OP_MAP", "Dispatch", "IOp", "command", "build_op_map"]


def __getattr__(name):
    if name in __all__:
        from velkor.cmds import ralvonet

        return getattr(ralvonet, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
