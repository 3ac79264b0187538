"""Every number typed into an order is read one way: the same forms through each command that
takes one, each either read as the number it is (and sent as such, read from the gateway's side)
or refused naming the word, never read as another number ("1_99" as 199, "١٢" as 12)."""

import re

import pytest
from ib_async import LimitOrder, Stock

FORMS = ("12", "1_99", "1_000", "\u0661\u0662", "\uff11\uff12", "1.5e2", "inf", "nan")


class Lines:
    """Runs the lines of one field on one host; `said` holds what the last line answered and
    logged, where a refusal names the word it refused."""

    def __init__(self, host, broker, logs, aapl):
        self.host, self.broker, self.logs, self.aapl = host, broker, logs, aapl
        self.said = ""

    async def run(self, word, text):
        self.logs.clear()
        try:
            answer = await self.host.runop(word, text)
        except ValueError as error:
            answer = str(error)
        await self.broker.settle()
        self.said = " ".join([str(answer), *self.logs.messages()])

    def held(self):
        """The newest order as the gateway holds it now."""
        return self.broker.trades()[-1].order

    def sent(self, before):
        """The order the line sent, as the gateway holds it; None when it sent none."""
        trades = self.broker.trades()
        return trades[-1].order if len(trades) > before else None

    def logged(self, pattern):
        """The number a log line of the last line shows; None when none shows it."""
        found = [re.search(pattern, m) for m in self.logs.messages()]
        found = [f for f in found if f]
        return float(found[-1][1].replace(",", "")) if found else None

    async def working(self):
        """A resting BUY 10 AAPL LMT 100 of this client's, as the gateway holds it."""
        last = self.broker.trades()[-1] if self.broker.trades() else None
        if last is None or (last.order.lmtPrice, last.order.totalQuantity) != (100, 10):
            self.broker.addTrade(self.aapl, LimitOrder("BUY", 10, 100.0))
            await self.broker.settle()
        return self.broker.trades()[-1].order


# Each field: the line that takes the form, and what reached the gateway of it (or, for a line
# that sends no order, the number its log line shows).
async def buy_quantity(lines, form):
    before = len(lines.broker.trades())
    await lines.run("buy", f"AAPL {form} LMT 200")
    return getattr(lines.sent(before), "totalQuantity", None)


async def buy_limit(lines, form):
    before = len(lines.broker.trades())
    await lines.run("buy", f"AAPL 1 LMT {form}")
    return getattr(lines.sent(before), "lmtPrice", None)


async def modify_limit(lines, form):
    order = await lines.run("modify", f"{(await lines.working()).orderId} @ {form}") or lines.held()
    return order.lmtPrice if order.lmtPrice != 100 else None


async def modify_quantity(lines, form):
    order = await lines.run("modify", f"{(await lines.working()).orderId} {form}") or lines.held()
    return order.totalQuantity if order.totalQuantity != 10 else None


async def evict_quantity(lines, form):
    lines.broker.setPosition(lines.aapl, 500, 200.0)
    before = len(lines.broker.trades())
    await lines.run("evict", f"AAPL {form}")
    return getattr(lines.sent(before), "totalQuantity", None)


async def fast_amount(lines, form):
    await lines.run("fast", f"SPY c {form} 0 0 0 0 preview")
    return lines.logged(r"^\[PREVIEW\] \[SPY :: C\] Ordering \$([\d,.]+)")


async def scale_quantity(lines, form):
    await lines.run("scale", f"AAPL {form} LMT @ 90")
    return lines.logged(r"\] Requesting: AAPL ([\d.]+) LMT")


async def straddle_width(lines, form):
    await lines.run("straddle", f"SPY {form}")
    return lines.logged(r"USING SPREAD: .*\(\$([\d.]+) wide\)")


async def align_points(lines, form):
    await lines.run("align", f"AAPL {form}")
    return lines.logged(r"^\[AAPL\] Using ATM width: ([\d.]+) and")


# The forms each field takes and what they read as; every other form is refused, by name.
FIELDS = [
    ("buy quantity", buy_quantity, {"12": 12, "1_000": 1000}),
    ("buy limit", buy_limit, {"12": 12.0, "1_000": 1000.0}),
    ("modify limit", modify_limit, {"12": 12.0, "1.5e2": 150.0}),  # "inf": the gate refuses it
    ("modify quantity", modify_quantity, {"12": 12, "1.5e2": 150}),  # "nan": no change asked
    ("evict quantity", evict_quantity, {"12": 12, "1.5e2": 150}),
    ("fast amount", fast_amount, {"12": 12.0, "1.5e2": 150.0}),  # "inf": no amount to spend
    ("scale quantity", scale_quantity, {"12": 12.0, "1_000": 1000.0}),  # buy's own forms
    ("straddle width", straddle_width, {"12": 12.0, "1.5e2": 150.0}),
    ("align points", align_points, {"12": 12.0, "1.5e2": 150.0}),
]


@pytest.mark.parametrize("read, accepted", [pytest.param(r, a, id=n) for n, r, a in FIELDS])
async def test_each_form_is_read_as_its_number_or_refused_naming_it(
    sim_host, broker, logs, monkeypatch, read, accepted
):
    (aapl,) = await sim_host.qualify(Stock("AAPL", "SMART", "USD"))
    broker.setQuote(aapl, bid=236.2, ask=236.3, last=236.25)
    monkeypatch.setattr(sim_host, "task_create", lambda title, coro: coro.close())  # scale's
    lines = Lines(sim_host, broker, logs, aapl)
    outcomes, unnamed = {}, []
    for form in FORMS:
        outcomes[form] = await read(lines, form)
        if form not in accepted and form.lower() not in lines.said.lower():  # straddle: "INF"
            unnamed.append(form)
    assert outcomes == {form: accepted.get(form) for form in FORMS}
    assert unnamed == []
