// The product library: answer maps and the helpers that any product module may share, on the
// runtime alone (it reaches no product module at run time). A module that is no command includes
// the headers it uses; a command module has them all through <velkor/cmds/kit/kit.hpp>.
//
//   answers.hpp   product::answer, error_answer, error_entry, add_error: every answer map
//   clock.hpp     product::now_eastern, local_now: "now" from the host's one clock
//   contracts.hpp product::multiplier_of, with each caller's rule for an empty field;
//                 option_class, underlying_of_class, filed_option_name: SPX's options in SPXW
//   objects.hpp   product::compare, element-wise comparisons (pandas)
//   orders.hpp    product::broker_answer, refusal_of, log_unsent: what the broker said to an order;
//                 trade_price, the price an order can trade at; quotes_arrived, the wait on a quote
//   pace.hpp      product::Pace: long work gives the event loop a turn (vk::sleep(0)) every slice
//   periods.hpp   product::parse_periods, the "p4"/"all" word of the fundamentals reports
//   records.hpp   product::pack_record, unpack_record: stored records of contracts, packed natively
//   services.hpp  product::service: a failed request to an outside service in words, reachability
//   settings.hpp  product::number_setting, count_setting: a module's bounds and waits, read at use
//   tables.hpp    product::table_changes: what changed between two dicts, at the cost of what changed
//   text.hpp      product::upper, upper_ascii, pformat, expect_text, quantity_text
//   tickers.hpp   product::open_interest, an option's own open interest
//   trades.hpp    product::order_trade, contract_trades: a client's trades by order id and by contract
//
// Trader numbers are the runtime's (vk/numbers.hpp: vk::parse_decimal, parse_whole, ...).
// A helper that two product modules need lives here, once, with its test in
// tests/framework/test_support.py (through the test module _vkcmd_support_test).
#pragma once

#include <vk/vk.hpp>

#include "velkor/product/answers.hpp"
#include "velkor/product/clock.hpp"
#include "velkor/product/contracts.hpp"
#include "velkor/product/objects.hpp"
#include "velkor/product/orders.hpp"
#include "velkor/product/pace.hpp"
#include "velkor/product/periods.hpp"
#include "velkor/product/records.hpp"
#include "velkor/product/services.hpp"
#include "velkor/product/settings.hpp"
#include "velkor/product/tables.hpp"
#include "velkor/product/text.hpp"
#include "velkor/product/tickers.hpp"
#include "velkor/product/trades.hpp"
