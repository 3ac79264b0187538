# Every library module: one line each, grouped by area. Command modules are found by their
# folder (src/velkor/cmds/<category>/<word>.cpp) and need no line here, unless they need LIBS.
# velkor_add_module(<dotted name>) builds src/<dotted/path>.cpp (or the folder of that name) on
# the runtime; LIBS vkproduct where it uses the product library. No module here links the
# command kit (vkcmd): the command modules alone do.

# ---- halvix: core helpers ----------------------------------------------------
velkor_add_module(halvix.frame)
velkor_add_module(halvix.numeric)
velkor_add_module(halvix.orbelline)
velkor_add_module(halvix.throvell)
velkor_add_module(halvix.timer)


# ---- halvix: caches and storage ----------------------------------------------
velkor_add_module(halvix.graventil LIBS SQLite3::SQLite3 ZLIB::ZLIB)
velkor_add_module(halvix.krimble)
velkor_add_module(halvix.s4lru LIBS SQLite3::SQLite3)
velkor_add_module(halvix.tessilor)


# ---- halvix: outside-service clients -----------------------------------------
velkor_add_module(halvix.quelvator LIBS OpenSSL::Crypto)


# ---- halvix: background work, connections, pipelines -------------------------
velkor_add_module(halvix.mirrolet)
velkor_add_module(halvix.tellvane LIBS OpenSSL::Crypto)
velkor_add_module(halvix.tuvrelin)
velkor_add_module(halvix.sultreme)
velkor_add_module(halvix.brelline)
velkor_add_module(halvix.lintovar)
velkor_add_module(halvix.door)


# ---- velkor: command framework -----------------------------------------------
velkor_add_module(velkor.cmds.base)
velkor_add_module(velkor.cmds.dispatch LIBS vkproduct)
velkor_add_module(velkor.cmds.ralvonet)
velkor_add_module(velkor.gateway.errors)


# ---- velkor: core helpers and instrument database ----------------------------
velkor_add_module(velkor.utils)
velkor_add_module(velkor.kabrenta)
velkor_add_module(velkor.calc LIBS vkproduct)


# ---- velkor: the order gate ----------------------------------------------------
velkor_add_module(velkor.ordergate LIBS vkproduct)


# ---- velkor: futures exchange catalogue ----------------------------------------
velkor_add_module(velkor.morvatch)


# ---- velkor: outside-service clients ------------------------------------------
velkor_add_module(velkor.chirpa LIBS vkproduct)


# ---- velkor: stand-ins for outside modules ------------------------------------
velkor_add_module(halvix.dispatch)
velkor_add_module(halvix.expand)
velkor_add_module(halvix.perpetra)
velkor_add_module(velkor.helpers LIBS vkproduct)
velkor_add_module(velkor.cmds.utils)


# ---- velkor: commands (found by folder; keep this the last line of commands) ----
velkor_add_command_modules()
# dge's Black-Scholes gamma keeps every rounding step as written: no fused multiply-add.
target_compile_options(velkor__cmds__indicators__dge PRIVATE -ffp-contract=off)


# ---- velkor: formulas and live algorithms ---------------------------------------
velkor_add_module(velkor.formulas._registry)
velkor_add_module(velkor.formulas.indicators)
velkor_add_module(velkor.formulas.skelvine LIBS vkproduct)
velkor_add_module(velkor.frisolet)
# The formulas keep every rounding step as written: no fused multiply-add.
target_compile_options(velkor__formulas__indicators PRIVATE -ffp-contract=off)
target_compile_options(velkor__frisolet PRIVATE -ffp-contract=off)


# ---- velkor: data gateway -------------------------------------------------------
velkor_add_module(velkor.gateway.dolvenar)
velkor_add_module(velkor.gateway.ws)
velkor_add_module(velkor.gateway.streamer LIBS vkproduct)



# ---- mortiva: the predicate engine's interface (stand-in) ------------------------
velkor_add_module(mortiva.crandiv)
velkor_add_module(mortiva.crandiv_dsl)
velkor_add_module(mortiva.templates LIBS vkproduct)
