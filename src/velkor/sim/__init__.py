"""The simulated market, broker and gateway: a seeded, deterministic market that speaks the broker
API's wire protocol, so the terminal and any broker API script run against it as against a real
gateway.

`market` (instruments, prices, option models), `valuation` (many options valued in one pass),
`broker` (the broker client's calls and events over
the market, also an in-process face for fast tests), `gateway` (the wire protocol on a socket;
`python -m velkor.sim.gateway`, `scripts/simgateway`). The terminal imports this package only to
start one.
"""
