"""
The built-in indicator formulas, registered by name in velkor.formulas.registry at import.
"""
