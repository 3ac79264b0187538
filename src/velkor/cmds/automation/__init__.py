"""Automation commands: predicates, schedules and background tasks."""

CATEGORY = "Predicate Management"
