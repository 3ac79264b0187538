"""Velkor: the command library of a trading and market-research terminal."""
