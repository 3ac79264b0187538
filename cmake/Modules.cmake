# Every deliverable module: one line each, grouped by area.
# velkor_add_module(<dotted name>) builds src/<dotted/path>.cpp (or the folder of that name).

# ---- halvix: core helpers ----------------------------------------------------


# ---- halvix: caches and storage ----------------------------------------------


# ---- halvix: background work, connections, pipelines -------------------------


# ---- velkor: command framework -----------------------------------------------


# ---- velkor: core helpers and instrument database ----------------------------
velkor_add_module(velkor.kabrenta)


# ---- velkor: stand-ins for outside modules ------------------------------------


# ---- velkor: commands ----------------------------------------------------------


# ---- velkor: data gateway -------------------------------------------------------

