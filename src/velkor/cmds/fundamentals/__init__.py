"""Fundamentals commands: calendars, SEC filings, Yahoo Finance reports."""

CATEGORY = "Fundamentals"
