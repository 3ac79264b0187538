"""Watchlist commands: quote groups, snapshots, colours and alerts."""

CATEGORY = "Quote Management"
