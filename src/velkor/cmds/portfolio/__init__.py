"""Position, execution, order and account commands."""

CATEGORY = "Portfolio"
