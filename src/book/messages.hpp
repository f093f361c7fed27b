#pragma once
// The book layer's message texts. Every text is part of the interface, kept
// byte for byte.

namespace BookMessages {

// OrderBook::bid_depth and ask_depth with a negative level count.
inline constexpr const char* kNegativeDepth = "order book depth: the level count is negative";

// OrderBook construction when the kernel refuses the pool's address space.
inline constexpr const char* kPoolMapFailed = "order book: cannot map the order pool";

}  // namespace BookMessages
