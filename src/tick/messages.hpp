#pragma once
// The tick layer's message texts. Every text is part of the interface, kept
// byte for byte.

namespace TickMessages {

// The failure of every executor that is still a stand-in: the tick, indicator,
// strategy and batch-writing executors here, and the layers above that build
// on tick (ws, exchange) for theirs.
inline constexpr const char* kNotImplemented = "not implemented yet";

}  // namespace TickMessages
