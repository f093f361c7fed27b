#pragma once
#include <memory>
#include <string>

#include "query/ast.hpp"

class SelectQueryHandler {
public:
    // Scans the table and answers the matching rows as a JSON array of objects.
    static std::string handle(const std::unique_ptr<SelectStatement>& statement);
};
