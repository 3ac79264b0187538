// velkor.frisolet: live bars built from a stream of trade prices (`Bar`, `BarAggregator`) and the
// indicators fed one price at a time (`RSI`, `RSILive`, `ATR`, `ATRLive`, `NineTurn`).
#include <vk/vk.hpp>

#include "velkor/frisolet/frisolet.hpp"

VK_MODULE(frisolet, m) {
    m.doc() =
        "Live algorithms on trade prices: price bars and their aggregation into fixed time windows, and\n"
        "indicators fed one price at a time (RSI, ATR, the nine-turn counter).";
    velkor::frisolet::bind_bar(m);
    velkor::frisolet::bind_aggregator(m);
    velkor::frisolet::bind_rsi(m);
    velkor::frisolet::bind_atr(m);
    velkor::frisolet::bind_nine_turn(m);
}
