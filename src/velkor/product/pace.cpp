// The pace of long work on the event loop: a slice of a steady clock, then a loop turn.
#include "velkor/product/pace.hpp"

namespace product {

Pace::Pace() : since_(std::chrono::steady_clock::now()) {}

bool Pace::due() {
    const auto now = std::chrono::steady_clock::now();
    if (now - since_ < kSlice) return false;
    since_ = now;
    return true;
}

}  // namespace product
