"""halvix: caches, storage, background tasks, connections and pipelines."""
