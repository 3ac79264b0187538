"""The predicate engine's interface as the terminal uses it: file loaders that create predicates
in a predicate runtime (`mortiva.crandiv` for configuration files, `mortiva.crandiv_dsl` for
one-line predicates) and the template store (`mortiva.templates`). Evaluating predicates is the
runtime's work, not this package's."""
