// The command kit: include this one header in a command module. It brings the runtime (vk::),
// the product library (product::, <velkor/product/product.hpp>) and what only commands use:
//
//   cells.hpp       cmd::Cell: a table's cells held natively; money_text, quantity_text
//   command.hpp     cmd::Command, the builder of every command, and cmd::Arg, its declarations
//   helpers.hpp     cmd::helpers, the typed face of velkor.helpers
//   market_data.hpp cmd::market_data: the symbol check, the ticker set-up, failed fetches
//   rows.hpp        cmd::rows_sorted, cells_sorted: a table's rows in a frame's order
//   turns.hpp       cmd::bulk_turns, gather_in_turns: work over many orders or positions, and
//                   the lines it starts, in turns of the loop of the module's BULK_TURN
//   words.hpp       cmd::client_id_or_own, the client id word of the snapshot commands;
//                   cmd::typed_real, typed_whole and their converters: typed numbers by form
//
// A helper that two command modules need goes to the product library when it is about the
// product, here when only a command can use it; its test is in tests/framework/test_support.py
// (through the test module _vkcmd_support_test).
#pragma once

#include <vk/numbers.hpp>
#include <vk/vk.hpp>

#include <velkor/product/product.hpp>

#include "velkor/cmds/kit/cells.hpp"
#include "velkor/cmds/kit/command.hpp"
#include "velkor/cmds/kit/helpers.hpp"
#include "velkor/cmds/kit/market_data.hpp"
#include "velkor/cmds/kit/rows.hpp"
#include "velkor/cmds/kit/turns.hpp"
#include "velkor/cmds/kit/words.hpp"
