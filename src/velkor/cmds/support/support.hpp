// The command support layer: include this one header in a command module.
//
//   clock.hpp     cmd::now_eastern, local_now: "now" from the host's one clock
//   command.hpp   vk::Command, the builder of every command; vk::answer, vk::error_answer
//   contracts.hpp cmd::multiplier_of, with each caller's rule for an empty field
//   helpers.hpp   cmd::helpers, the typed face of velkor.helpers
//   market_data.hpp cmd::market_data: the symbol check, the ticker set-up, failed fetches
//   objects.hpp   cmd::compare, element-wise comparisons (pandas)
//   numbers.hpp   cmd::as_double, to_double, float_or_nan, try_double, all_digits, parse_decimal,
//                 parse_whole
//   orders.hpp    cmd::broker_answer, refusal_of, log_unsent: what the broker said to an order
//   pace.hpp      cmd::Pace: long work gives the event loop a turn (vk::sleep(0)) every slice
//   periods.hpp   cmd::parse_periods, the "p4"/"all" word of the fundamentals commands
//   services.hpp  cmd::service: a failed request to an outside service in words, reachability
//   settings.hpp  cmd::number_setting, count_setting: a module's bounds and waits, read at use
//   text.hpp      cmd::upper, upper_ascii, pformat, expect_text
//   tickers.hpp   cmd::open_interest, an option's own open interest
//   words.hpp     cmd::client_id_or_own, the client id word of the snapshot commands
//
// A helper that two command modules need lives here, once, with its test in
// tests/framework/test_support.py (through the test module _vkcmd_support_test).
#pragma once

#include <vk/vk.hpp>

#include "velkor/cmds/support/clock.hpp"
#include "velkor/cmds/support/command.hpp"
#include "velkor/cmds/support/contracts.hpp"
#include "velkor/cmds/support/helpers.hpp"
#include "velkor/cmds/support/market_data.hpp"
#include "velkor/cmds/support/numbers.hpp"
#include "velkor/cmds/support/objects.hpp"
#include "velkor/cmds/support/orders.hpp"
#include "velkor/cmds/support/pace.hpp"
#include "velkor/cmds/support/periods.hpp"
#include "velkor/cmds/support/services.hpp"
#include "velkor/cmds/support/settings.hpp"
#include "velkor/cmds/support/text.hpp"
#include "velkor/cmds/support/tickers.hpp"
#include "velkor/cmds/support/words.hpp"
