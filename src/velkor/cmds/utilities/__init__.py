"""Utility commands: aliases, settings, history, qualification and more."""

CATEGORY = "Utilities"
