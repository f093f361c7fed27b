#pragma once
// Attaching an indicator or a strategy to a slot: the checks ADD INDICATOR
// and ENABLE STRATEGY make once the slot is known, the factory, then the
// record written whole and its count published last (release), so the slot's
// writer thread never runs a record that is not complete. The statements use
// it on a live slot with the pooled kinds; a replay on its private slots with
// the kinds it owns (tick/replay_sandbox.hpp), so both refuse the same
// arguments with the same texts.

#include <cstdint>
#include <string>
#include <vector>

#include "tick/tick_statements.hpp"

namespace HFT {

// Kind names are compared lower case, as the lexer gives names.
std::string kindName(std::string name);

// COLUMN_NO must name one of the slot's columns, counted from 0.
void requireColumn(const TableColumn& slot, int64_t column);

// Checks the column, that the slot has no indicator `name` yet and room for
// one more, and that `registry` knows `name`; then creates and installs it.
// Any failure changes nothing in the slot.
void attachIndicator(TableColumn& slot, const std::string& name, const IndicatorHandler::Registry& registry,
                     SlotArray& storage, long ticks, long column, std::vector<std::string>& args);

// The same for a strategy of kind `kind`, known in the slot as `label` (the
// statements use the kind's name; a sweep, which puts several combinations'
// strategies of one kind on a slot, a label per combination).
void attachStrategy(TableColumn& slot, const std::string& kind, const std::string& label,
                    const StrategyHandler::Registry& registry, SlotArray& storage, long ticks,
                    std::vector<std::string>& args);

}  // namespace HFT
