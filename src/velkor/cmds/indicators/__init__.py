"""Options analytics and indicator commands."""

CATEGORY = "Indicators"
