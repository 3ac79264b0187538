"""Live quote, quote list and option chain commands."""

CATEGORY = "Live Market Quotes"
