#pragma once
#include <memory>
#include <string>

#include "base/ast.hpp"

class SelectQueryHandler {
public:
    // Scans the table and answers the matching rows as a JSON array of objects.
    // Runs as the statement thread and states it on entry (the dispatcher
    // that calls it carries no annotation).
    static std::string handle(const std::unique_ptr<SelectStatement>& statement);
};
