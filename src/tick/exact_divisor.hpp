#pragma once
// Division of any int64_t by a fixed positive divisor, truncating toward
// zero exactly as `a / d` does, by two multiplications instead of a divide
// instruction (which costs a moving average about a third of its packet).
//
// The magnitude |a| < 2^64 is multiplied by c = ceil(2^128 / d) and the
// product's bits from 128 up are the quotient: floor(c * |a| / 2^128) equals
// floor(|a| / d) for every |a| < 2^64 whenever d <= 2^(128 - 64) (Lemire,
// Kaser and Kurz, "Faster remainder by direct computation", 2019, Theorem
// 1), which every positive int64_t divisor is. The sign is put back
// afterwards, which is truncation toward zero.

#include <cstdint>

namespace HFT {

class ExactDivisor {
public:
    // `divisor` must be positive.
    explicit ExactDivisor(int64_t divisor) : divisor_(divisor) {
        if (divisor_ > 1) {
            // ceil(2^128 / d) = floor((2^128 - 1) / d) + 1 when d does not
            // divide 2^128, that is when d is not a power of two; for a
            // power of two it is exactly (2^128 - 1) / d + 1 as well, since
            // 2^128 / d is then a whole number one above the floor.
            const unsigned __int128 all = ~static_cast<unsigned __int128>(0);
            const unsigned __int128 c = all / static_cast<uint64_t>(divisor_) + 1;
            high_ = static_cast<uint64_t>(c >> 64);
            low_ = static_cast<uint64_t>(c);
        }
    }

    int64_t divisor() const { return divisor_; }

    int64_t divide(int64_t a) const {
        if (divisor_ == 1) return a;
        const uint64_t magnitude = a < 0 ? 0 - static_cast<uint64_t>(a) : static_cast<uint64_t>(a);
        // Bits 128 and up of (high_ * 2^64 + low_) * magnitude.
        const unsigned __int128 lowProduct = static_cast<unsigned __int128>(low_) * magnitude;
        const unsigned __int128 highProduct = static_cast<unsigned __int128>(high_) * magnitude + (lowProduct >> 64);
        const uint64_t quotient = static_cast<uint64_t>(highProduct >> 64);
        return a < 0 ? static_cast<int64_t>(0 - quotient) : static_cast<int64_t>(quotient);
    }

private:
    int64_t divisor_;
    uint64_t high_ = 0;
    uint64_t low_ = 0;
};

}  // namespace HFT
