"""A predicate runtime double for the predicate commands' tests: what the commands may call."""


class Runtime:
    def __init__(self, stored=(), active=()):
        self.stored = {pid: {"id": pid} for pid in stored}
        self.active = set(active)
        self.calls = []

    def parse(self, text):
        self.calls.append(("parse", text))
        pid = max(self.stored, default=0) + 1
        self.stored[pid] = {"id": pid, "text": text}
        return pid

    def __getitem__(self, pid):
        return self.stored.get(pid)

    def activate(self, pid, once=False):
        self.calls.append(("activate", pid, once))
        self.active.add(pid)

    def report(self):
        return dict(self.stored), set(self.active)

    def remove(self, pid):
        self.calls.append(("remove", pid))
        self.active.discard(pid)
        return self.stored.pop(pid)

    def clear(self):
        self.calls.append(("clear",))
        self.stored.clear()
        self.active.clear()

    def clearActive(self):
        self.calls.append(("clearActive",))
        self.active.clear()


def messages(logs, level=None):
    return [
        r.message
        for r in logs
        if r.name.startswith("velkor.cmds") and (level is None or r.level == level)
    ]
