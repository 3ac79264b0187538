# Every deliverable module, one line each, by package.

# halvix
