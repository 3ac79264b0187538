// The trades a broker client keeps, found by the order's id or by the contract traded, in the
// client library's own store of them: an order line on an account of a thousand orders looks
// its trades up, never through a list of every trade of the session.
//
//   const nb::object trade = product::order_trade(client, clientId, orderId);   // or None
//   if (const auto on = product::contract_trades(client, conId)) for (nb::handle t : *on) ...
#pragma once

#include <optional>

#include <nanobind/nanobind.h>
#include <vk/api.hpp>

namespace product {
namespace nb = nanobind;

// The trade `client` keeps of the order `orderId` of client `clientId` (working or ended), or
// None. The library's own client is asked by the key it keeps its trades under (client id and
// order id); any other client's `trades()` is walked for the last trade of that order.
VK_API nb::object order_trade(nb::handle client, nb::handle clientId, nb::handle orderId);

// Every trade the library's own client keeps on the contract `conId` (a combination's under each
// of its legs), working or ended, every client's, in the order it keeps them; nothing for any
// other client (its `openTrades()` is for the caller to walk). Indexed once and then kept: the
// client's store is watched (vk::watch_dict), and what it added since is indexed as it is read;
// a store replaced (a connection made anew) or changed otherwise is indexed again whole. Read
// only: the store's own.
VK_API std::optional<nb::list> contract_trades(nb::handle client, nb::handle conId);

}  // namespace product
