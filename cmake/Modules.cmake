# Every deliverable module: one line each, grouped by area.
# velkor_add_module(<dotted name>) builds src/<dotted/path>.cpp (or the folder of that name).

# ---- halvix: core helpers ----------------------------------------------------
velkor_add_module(halvix.frame)
velkor_add_module(halvix.numeric)
velkor_add_module(halvix.orbelline)
velkor_add_module(halvix.throvell)
velkor_add_module(halvix.timer)


# ---- halvix: caches and storage ----------------------------------------------
velkor_add_module(halvix.graventil LIBS SQLite::SQLite3 ZLIB::ZLIB)
velkor_add_module(halvix.krimble)
velkor_add_module(halvix.s4lru LIBS SQLite::SQLite3)
velkor_add_module(halvix.tessilor)


# ---- halvix: background work, connections, pipelines -------------------------
velkor_add_module(halvix.tellvane LIBS OpenSSL::Crypto)


# ---- velkor: command framework -----------------------------------------------
velkor_add_module(velkor.cmds.base)
velkor_add_module(velkor.cmds.dispatch)
velkor_add_module(velkor.cmds.ralvonet)
velkor_add_module(velkor.gateway.errors)


# ---- velkor: core helpers and instrument database ----------------------------
velkor_add_module(velkor.utils)
velkor_add_module(velkor.kabrenta)


# ---- velkor: stand-ins for outside modules ------------------------------------
velkor_add_module(halvix.dispatch)


# ---- velkor: commands ----------------------------------------------------------
velkor_add_module(velkor.cmds.utilities.alias)


# ---- velkor: data gateway -------------------------------------------------------

