// ExactDivisor must give what `a / d` gives (truncation toward zero) for
// every int64_t numerator: a moving average's result is its sum divided by
// its window, and a replay must fire where the live engine fires.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "tick/exact_divisor.hpp"

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Divisors: 1, powers of two and their neighbours, primes, the SMA's
// largest window, and divisors far beyond it (the proof covers them all).
const std::vector<int64_t> kDivisors = {1,       2,       3,      5,         7,          20,        63,
                                        64,      65,      641,    99991,     100000,     1 << 20,   (1 << 20) + 1,
                                        6700417, kMax / 3, kMax - 1, kMax,   int64_t{1} << 62};

// Numerators around each multiple's edges, the ends of the range and zero.
std::vector<int64_t> numeratorsFor(int64_t d) {
    std::vector<int64_t> out = {0, 1, -1, kMin, kMin + 1, kMax, kMax - 1, d, -d, d - 1, 1 - d, -d - 1};
    if (d < kMax) out.push_back(d + 1);
    for (int64_t k : {int64_t{2}, int64_t{3}, int64_t{1000}, kMax / d}) {
        if (k > kMax / d) continue;
        const int64_t multiple = k * d;
        for (int64_t step : {int64_t{-1}, int64_t{0}, int64_t{1}}) {
            if (multiple < kMax) out.push_back(multiple + step);
            out.push_back(-multiple - step);
        }
    }
    return out;
}

class ExactDivisorTest : public ::testing::TestWithParam<int64_t> {};

TEST_P(ExactDivisorTest, AgreesWithDivisionAtTheEdges) {
    const int64_t d = GetParam();
    const HFT::ExactDivisor divisor(d);
    for (int64_t a : numeratorsFor(d)) EXPECT_EQ(divisor.divide(a), a / d) << a << " / " << d;
}

TEST_P(ExactDivisorTest, AgreesWithDivisionOnRandomNumerators) {
    const int64_t d = GetParam();
    const HFT::ExactDivisor divisor(d);
    std::mt19937_64 random(static_cast<uint64_t>(d));
    for (int i = 0; i < 200000; ++i) {
        const auto a = static_cast<int64_t>(random());
        // Whole range, and the small sums a window of prices gives.
        ASSERT_EQ(divisor.divide(a), a / d) << a << " / " << d;
        const int64_t small = a % (int64_t{1} << 40);
        ASSERT_EQ(divisor.divide(small), small / d) << small << " / " << d;
    }
}

INSTANTIATE_TEST_SUITE_P(Divisors, ExactDivisorTest, ::testing::ValuesIn(kDivisors));

TEST(ExactDivisorWindowsTest, EveryWindowUpToTheSmaLimitNearItsMultiples) {
    for (int64_t d = 1; d <= 100000; ++d) {
        const HFT::ExactDivisor divisor(d);
        for (int64_t a : {d * 99999 - 1, d * 99999, -d * 99999 + 1, -d * 99999, kMin, kMax, int64_t{100000}})
            ASSERT_EQ(divisor.divide(a), a / d) << a << " / " << d;
    }
}

}  // namespace
