"""The data gateway and the errors of the command API."""
