#pragma once
// The pause before each new connection of a stream that failed: 0.5 s,
// doubling with each failure in a row up to 30 s, with jitter (a random
// point in the upper half of the step) so that streams that failed together
// do not all come back at the same moment. One owner, no lock.

#include <algorithm>
#include <chrono>
#include <random>

namespace BinanceHandler {

class ReconnectBackoff {
public:
    static constexpr std::chrono::milliseconds kFirst{500};
    static constexpr std::chrono::milliseconds kLongest{30000};

    // The pause before the next attempt; each call doubles the step.
    std::chrono::milliseconds next() {
        const auto step = std::min(kLongest, kFirst * (int64_t{1} << std::min(failures, 10)));
        ++failures;
        std::uniform_int_distribution<int64_t> jitter(step.count() / 2, step.count());
        return std::chrono::milliseconds(jitter(random));
    }
    // A connection that delivered data: the next failure starts from kFirst.
    void reset() { failures = 0; }

private:
    int failures = 0;
    std::minstd_rand random{std::random_device{}()};
};

}  // namespace BinanceHandler
