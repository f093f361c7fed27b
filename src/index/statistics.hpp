#pragma once
// The STATISTICS executor: MEAN, MAX, MIN and COUNT over one indexed column.

#include <memory>
#include <string>

#include "base/ast.hpp"

namespace Statistics {
// The answer text, e.g. "COUNT(id) = 3"; throws with the statement's message.
// Runs as the statement thread and states it on entry.
std::string ExecStatStat(std::unique_ptr<StatisticsStatement>& statement);
}  // namespace Statistics
