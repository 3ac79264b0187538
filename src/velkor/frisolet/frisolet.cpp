// velkor.frisolet: live bars built from a stream of trade prices (`Bar`, `BarAggregator`).
#include <vk/vk.hpp>

#include "velkor/frisolet/frisolet.hpp"

VK_MODULE(frisolet, m) {
    m.doc() = "Live algorithms on trade prices: price bars and their aggregation into fixed time windows.";
    velkor::frisolet::bind_bar(m);
    velkor::frisolet::bind_aggregator(m);
}
