// The pace of long work on the event loop: a slice of a steady clock, then a loop turn.
#include "velkor/product/pace.hpp"

namespace product {

Pace::Pace() : slice_(kSlice), since_(std::chrono::steady_clock::now()) {}

Pace::Pace(double sliceSeconds)
    : slice_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(sliceSeconds))),
      since_(std::chrono::steady_clock::now()) {}

bool Pace::due() {
    const auto now = std::chrono::steady_clock::now();
    if (now - since_ < slice_) return false;
    since_ = now;
    return true;
}

void Pace::resume() {
    since_ = std::chrono::steady_clock::now();
}

}  // namespace product
