"""Test support: the hosts, fixtures and helpers the test folders share, importable by name
(`from support.instruments import FakeIB`). The root conftest loads the fixture modules."""
