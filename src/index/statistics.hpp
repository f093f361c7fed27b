#pragma once
// The STATISTICS executor: MEAN, MAX, MIN and COUNT over one indexed column.

#include <memory>
#include <string>

#include "query/ast.hpp"

namespace Statistics {
// The answer text, e.g. "COUNT(id) = 3"; throws with the statement's message.
std::string ExecStatStat(std::unique_ptr<StatisticsStatement>& statement);
}  // namespace Statistics
