"""Started by the suite (its folder leads PYTHONPATH in every process a test starts). In a terminal
(`python -m velkor.cli`) the waits for a gateway's start and answers are set from the suite's own
bound (VELKOR_TEST_WAIT): on a machine busy with the suite's other processes a simulated gateway
may take seconds, not milliseconds, to answer an order. In any process a simulated broker checks
its working book. Each setting is set as its module is first imported, by the process's own start:
importing them here would change what that start does."""

import os
import sys

WAIT = float(os.environ.get("VELKOR_TEST_WAIT", "120"))
# An answer the gateway never sends still ends the line, well within the suite's bound on it.
ANSWER_WAIT = min(30.0, WAIT / 2)
TERMINAL = sys.orig_argv[1:3] == ["-m", "velkor.cli"]  # a tool reading defaults reads them as set
SETTINGS = (
    {
        "velkor.cli.simulated": {"START_WAIT": WAIT},
        "velkor.cmds.orders.buy": {"BUY_ANSWER_WAIT": ANSWER_WAIT},
        "velkor.cmds.orders.modify": {"MODIFY_ANSWER_WAIT": ANSWER_WAIT},
        "velkor.cli.host.cancels": {"CANCEL_ANSWER_WAIT": ANSWER_WAIT},
        "velkor.cli.host.orders": {"SCALE_ANSWER_WAIT": ANSWER_WAIT},
    }
    if TERMINAL
    else {}
)
# Any simulated broker, a terminal's own or a gateway's in a process of its own, checks its
# working book against a walk over its orders, as those in the suite's process do.
SETTINGS["velkor.sim.broker.orders"] = {"CHECK_WORKING_BOOK": True}


class SetOnImport:
    """Finds a module of SETTINGS as the other finders do, and sets its settings once it has run."""

    def find_spec(self, name, path, target=None):
        if name not in SETTINGS:
            return None
        for finder in sys.meta_path:
            if finder is self or not hasattr(finder, "find_spec"):
                continue
            spec = finder.find_spec(name, path, target)
            if spec is not None:
                run = spec.loader.exec_module

                def exec_module(module, run=run):
                    run(module)
                    for setting, value in SETTINGS[name].items():
                        setattr(module, setting, value)

                spec.loader.exec_module = exec_module
                return spec
        return None


sys.meta_path.insert(0, SetOnImport())
