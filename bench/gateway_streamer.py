"""The gateway's streamer against the same class written in Python: `broadcast_quote` calls (the
per-tick path: each replaces the key's pending send), a new client's snapshot of a host with 100
quotes and 60 positions, and one formula run over 501 bars with the built-in formulas. The two
sides run in alternate rounds (best round of each) and are checked to do the same thing: the
same pending sends, the same snapshot messages, the same formula results. Printed as operations
per second and the ratio ours / Python (above 1: ours is faster), with the targets: quote calls
at least 5x, snapshots at least 2x. A formula run has no target: both sides spend it in the same
built-in formulas.
    .venv/bin/python bench/gateway_streamer.py
"""

import asyncio
import json
import time

from harness import arguments

import velkor.formulas.indicators  # noqa: F401  (the built-in formulas)
from velkor.frisolet import BarAggregator
from velkor.gateway.streamer import DataStreamer


class PyDataStreamer:
    QUOTE_THROTTLE_SEC = 0.05
    QUOTE_MAX_HOLD_SEC = 0.25

    def __init__(self, manager):
        self.manager = manager
        self._quote_timers = {}
        self.formula_results = {}
        self._quote_bursts = {}

    async def _delayed_broadcast(self, key, iticker):
        try:
            began = self._quote_bursts.get(key)
            wait = self.QUOTE_THROTTLE_SEC
            if began is not None:
                left = began + self.QUOTE_MAX_HOLD_SEC - asyncio.get_running_loop().time()
                wait = max(0.0, min(wait, left))
            await asyncio.sleep(wait)
            if self._quote_timers.get(key) is asyncio.current_task():
                self._quote_bursts.pop(key, None)
            await self.manager.broadcast_json({"type": "quote_update", "data": iticker.to_dict()})
        except asyncio.CancelledError:
            pass
        finally:
            if self._quote_timers.get(key) is asyncio.current_task():
                self._quote_timers.pop(key, None)
                self._quote_bursts.pop(key, None)

    async def broadcast_quote(self, iticker):
        if not self.manager._connections:
            return
        key = getattr(iticker, "name", None) or getattr(iticker, "symbol", "?")
        loop = asyncio.get_running_loop()
        previous = self._quote_timers.pop(key, None)
        waiting = key in self._quote_bursts
        if previous is not None and waiting:
            previous.cancel()
        if not waiting:
            self._quote_bursts[key] = loop.time()
        self._quote_timers[key] = loop.create_task(self._delayed_broadcast(key, iticker))

    async def compute_formulas_for_ticker(self, iticker, period=60):
        from velkor.formulas import registry

        symbol = getattr(iticker, "name", None) or getattr(iticker, "symbol", "?")
        agg = iticker.bars.get(period)
        if agg is None:
            return
        bars = list(agg.history)
        if agg.current is not None:
            bars.append(agg.current)
        if not bars:
            return
        for name in registry.list():
            formula = registry.get(name)
            if not formula:
                continue
            try:
                self.formula_results.setdefault(symbol, {})[name] = formula(bars)
            except Exception as e:
                self.formula_results.setdefault(symbol, {})[name] = {"value": None, "error": str(e)}
        results = self.formula_results.get(symbol, {})
        if results:
            await self.manager.broadcast_json(
                {
                    "type": "formula_update",
                    "data": {"symbol": symbol, "results": results, "ts": int(time.time() * 1000)},
                }
            )

    async def send_snapshot(self, ws, zimo):
        ts = int(time.time() * 1000)

        def send(kind, data):
            return ws.send_text(json.dumps({"type": kind, "ts": ts, "data": data}, default=str))

        def sanitize(val):
            return 0.0 if abs(val) > 1e300 else val

        await send("account_snapshot", zimo.accountStatus)
        await send("quote_snapshot", [t.to_dict() for t in zimo.quoteState.values()])
        await send(
            "connection_status", {"ib_connected": zimo.connected, "account_id": zimo.accountId}
        )
        table = {}
        for t in zimo.quoteState.values():
            try:
                c, g = t.ticker.contract, t.ticker.modelGreeks
                if c.secType in ("OPT", "FOP"):
                    greek = [
                        round(getattr(g, n), 4) if g is not None and getattr(g, n) else 0.0
                        for n in ("delta", "gamma", "theta", "vega")
                    ]
                    mult = float(c.multiplier) if c.multiplier else 100
                    und = g.undPrice if g is not None and getattr(g, "undPrice", None) else 0.0
                else:
                    greek = [1.0 if c.secType == "STK" else 0.0, 0.0, 0.0, 0.0]
                    mult = float(c.multiplier) if c.multiplier else 1
                    und = 0.0
                table[c.conId] = (*greek, mult, und, (c.localSymbol or c.symbol).replace(" ", ""))
            except Exception:
                continue
        body = {}
        for cid, rec in zimo.pnlSingle.items():
            position, value = sanitize(float(rec.position)), sanitize(float(rec.value))
            info = table.get(cid)
            if info:
                d, g, th, v, mult, und, symbol = info
                totals = [(x * position) * mult for x in (d, g, th, v)]
                if und == 0 and position != 0:
                    und = abs(value / position)
                dollar = round(totals[0] * und, 2)
            else:
                symbol, totals, dollar = str(cid), [0.0] * 4, round(value, 2)
            body[str(cid)] = {
                "conId": cid,
                "symbol": symbol,
                "dailyPnL": sanitize(rec.dailyPnL),
                "unrealizedPnL": sanitize(rec.unrealizedPnL),
                "realizedPnL": sanitize(rec.realizedPnL),
                "position": position,
                "marketValue": value,
                "dollarValue": dollar,
                "delta": round(totals[0], 4),
                "gamma": round(totals[1], 4),
                "theta": round(totals[2], 4),
                "vega": round(totals[3], 4),
            }
        await send("pnlsingle_snapshot", body)


class Manager:
    def __init__(self):
        self._connections = {object()}

    async def broadcast_json(self, msg):
        msg["ts"] = int(time.time() * 1000)


class Socket:
    """A client's websocket that keeps the texts of the last snapshot it was sent."""

    def __init__(self):
        self.texts = []

    async def send_text(self, text):
        self.texts.append(text)
        del self.texts[:-4]

    def messages(self):
        """The last four messages, their "ts" set aside (read once, after the timing)."""
        return [{k: v for k, v in json.loads(t).items() if k != "ts"} for t in self.texts]


class Obj:
    def __init__(self, **fields):
        self.__dict__.update(fields)


def make_host():
    quotes, positions = {}, {}
    for i in range(100):
        option = i % 2 == 1
        contract = Obj(
            conId=i,
            secType="OPT" if option else "STK",
            multiplier="100" if option else "",
            localSymbol=f"SYM{i} 260116C00100000" if option else "",
            symbol=f"SYM{i}",
        )
        greeks = (
            Obj(delta=0.5, gamma=0.01, theta=-0.2, vega=0.1, undPrice=100.0) if option else None
        )
        ticker = Obj(contract=contract, modelGreeks=greeks)
        quotes[f"SYM{i}"] = Obj(
            ticker=ticker, to_dict=lambda i=i: {"symbol": f"SYM{i}", "bid": 1.0, "ask": 1.1}
        )
        if i % 2 == 0 or i < 20:
            positions[i] = Obj(
                position=10, value=1000.0, dailyPnL=1.5, unrealizedPnL=-2.0, realizedPnL=0.0
            )
    return Obj(
        accountStatus={f"Tag{i}": float(i) for i in range(40)},
        quoteState=quotes,
        connected=True,
        accountId="DU1",
        pnlSingle=positions,
    )


TARGETS = {"broadcast_quote calls": 5.0, "snapshots (100 quotes, 60 positions)": 2.0}


async def per_second(call, count):
    start = time.perf_counter()
    for _ in range(count):
        await call()
    return count / (time.perf_counter() - start)


async def quote_calls(cls, count):
    """Calls per second, and the keys left with a pending send."""
    streamer = cls(Manager())
    entries = [Obj(name=f"K{i}", to_dict=dict) for i in range(50)]
    start = time.perf_counter()
    for i in range(count):
        await streamer.broadcast_quote(entries[i % 50])
    rate = count / (time.perf_counter() - start)
    pending = sorted(streamer._quote_timers)
    for task in list(streamer._quote_timers.values()):
        task.cancel()
    await asyncio.sleep(0)
    return rate, pending


async def snapshots(cls, host, count):
    ws = Socket()
    rate = await per_second(lambda: cls(None).send_snapshot(ws, host), count)
    return rate, ws.messages()


async def formula_runs(cls, entry, count):
    streamer = cls(Manager())
    rate = await per_second(lambda: streamer.compute_formulas_for_ticker(entry), count)
    return rate, json.dumps(streamer.formula_results, sort_keys=True, default=str)


async def run(rounds=5):
    host = make_host()
    agg = BarAggregator(60)
    for i in range(600):
        agg.update(100.0 + (i % 17), i * 60.0)
    entry = Obj(name="SPY", bars={60: agg})
    rows = []
    for label, measure in (
        ("broadcast_quote calls", lambda cls: quote_calls(cls, 20_000)),
        ("snapshots (100 quotes, 60 positions)", lambda cls: snapshots(cls, host, 500)),
        ("formula runs (501 bars)", lambda cls: formula_runs(cls, entry, 300)),
    ):
        ours = peer = 0.0
        for _ in range(rounds):
            rate, mine = await measure(DataStreamer)
            ours = max(ours, rate)
            rate, theirs = await measure(PyDataStreamer)
            peer = max(peer, rate)
            assert mine == theirs, f"{label}: the two sides differ"
        rows.append((label, ours, peer))
    return rows


def main():
    arguments.parser(__doc__).parse_args()
    print(f"{'operation':40} {'ours/s':>12} {'Python/s':>12} {'ratio':>7}")
    for label, ours, peer in asyncio.run(run()):
        line = f"{label:40} {ours:12,.0f} {peer:12,.0f} {ours / peer:7.2f}"
        if label in TARGETS:
            verdict = "met" if ours / peer >= TARGETS[label] else "NOT MET"
            line += f"   target >= {TARGETS[label]}: {verdict}"
        print(line)
    print(
        "(a formula run is nearly all the built-in formulas, which both sides call alike: its ratio"
        " stays near 1 whatever the streamer costs)"
    )


if __name__ == "__main__":
    main()
