"""Order entry and order change commands."""

CATEGORY = "Order Management"
