#pragma once
// The one-entry statement journal "logging.txt" in the working directory.
#include <string>
#include <vector>

void logging(const std::string& text);
void clear_log();
std::vector<std::string> exec_rem_sqls();
