// Statement parsers of the relational statements: SELECT, INSERT, CREATE
// TABLE / DATABASE, USE, UPDATE, DELETE and DROP. INSERT, CREATE, USE, DELETE
// and DROP carry out their statement before returning.

#include <iostream>
#include <stdexcept>

#include "catalog/catalog_load.hpp"
#include "catalog/global.hpp"
#include "catalog/paths.hpp"
#include "catalog/json_parser.hpp"
#include "catalog/my_utility.hpp"
#include "index/index_registry.hpp"
#include "query/parser.hpp"
#include "storage/command_runner.hpp"

std::unique_ptr<SelectStatement> Parser::parseSelectStatement() {
    expect(SELECT, "Expected SELECT keyword");
    requireCurrentDb();
    auto statement = std::make_unique<SelectStatement>();
    if (check(MULTIPLY)) {
        consume();
        statement->columns.push_back("*");
    } else {
        while (true) {
            statement->columns.push_back(expect(IDENTIFIER, "Expected column name")->value);
            if (!check(COMMA)) break;
            consume();
        }
    }
    expect(FROM, "Expected FROM keyword");
    statement->tableName = expect(IDENTIFIER, "Expected table name")->value;
    if (check(WHERE)) {
        consume();
        statement->where = std::make_unique<WhereClause>();
        statement->where->expression = parseLogical();
    }
    if (check(IDENTIFIER)) {
        const Token* word = consume();
        if (word->value == "limit") {
            const Token* count = expect(NUMBER, "Expected number after LIMIT");
            statement->limit = std::make_unique<LimitClause>();
            statement->limit->count = toInt32(count->value);
        }
    }
    return statement;
}

std::unique_ptr<InsertStatement> Parser::parseInsertStatement() {
    expect(INSERT, "Expected 'INSERT'");
    expect(INTO, "Expected 'INTO'");
    auto statement = std::make_unique<InsertStatement>();
    statement->tableName = expect(IDENTIFIER, "Expected table name")->value;
    expect(OPEN_PAREN, "Expected '(' before column list");
    while (true) {
        statement->columns.push_back(expect(IDENTIFIER, "Expected column name")->value);
        if (!check(COMMA)) break;
        consume();
    }
    expect(CLOSE_PAREN, "Expected ')' after column list");
    expect(VALUES, "Expected 'VALUES'");
    expect(OPEN_PAREN, "Expected '(' before values");
    while (true) {
        if (!check(STRING) && !check(NUMBER))
            throw std::runtime_error("Expected a STRING in quotes or a NUMBER");
        statement->values.push_back(consume()->value);
        if (!check(COMMA)) break;
        consume();
    }
    expect(CLOSE_PAREN, "Expected ')' after values");
    expect(SEMICOLON, "Expected ';' at end");
    if (statement->values.size() != statement->columns.size())
        throw std::runtime_error(
            "Number of columns and values do not match make sure you does not pass the primary "
            "key column");
    auto [exists, message] = MyUtility::checkIfTableExist(statement->tableName);
    if (!exists) throw std::runtime_error(message);
    CommandRunner::generateInsertTableStatement(statement);
    return statement;
}

std::unique_ptr<CreateStatement> Parser::parseCreateStatement() {
    expect(CREATE, "Expected CREATE keyword");
    auto statement = std::make_unique<CreateStatement>();
    if (check(TABLE)) {
        consume();
        requireCurrentDb();
        statement->name = expect(IDENTIFIER, "Expected table name")->value;
        expect(OPEN_PAREN, "Expected '(' after table name");
        while (true) {
            if (check(CLOSE_PAREN)) {
                consume();
                CommandRunner::generateCreateTableStatement(statement);
                return statement;
            }
            ColumnDefinition column;
            column.name = expect(IDENTIFIER, "Expected column name")->value;
            if (!check(INT) && !check(VARCHAR))
                throw std::runtime_error("Parse error: Expected column type (int or varchar)");
            const Token* type = consume();
            column.type = type->value;
            column.precision = 0;
            if (type->type == VARCHAR && check(OPEN_PAREN)) {
                consume();
                const Token* size = expect(NUMBER, "Expected size in VARCHAR()");
                expect(CLOSE_PAREN, "Expected ')' after VARCHAR size");
                column.type = "varchar(" + size->value + ")";
            }
            while (true) {
                if (check(NOT)) {
                    consume();
                    expect(NULL_, "Expected NULL after NOT");
                    column.constraints.push_back(NOT_NULL_CONSTRAINT);
                } else if (check(PRIMARY)) {
                    consume();
                    expect(KEY, "Expected KEY after PRIMARY");
                    column.constraints.push_back(PRIMARY_KEY_CONSTRAINT);
                } else if (check(AUTO_INCREMENT)) {
                    consume();
                    column.constraints.push_back(AUTO_INCREMENT_CONSTRAINT);
                } else if (check(UNIQUE)) {
                    consume();
                    column.constraints.push_back(UNIQUE_CONSTRAINT);
                } else {
                    break;
                }
            }
            statement->columns.push_back(std::move(column));
            if (check(COMMA)) {
                consume();
            } else if (!check(CLOSE_PAREN)) {
                throw std::runtime_error("Expected ',' or ')' in column list");
            }
        }
    }
    if (check(DATABASE)) {
        consume();
        statement->isDatabase = true;
        statement->name = expect(IDENTIFIER, "Expected database name")->value;
        createDatabase(statement->name);
        return statement;
    }
    throw std::runtime_error("Expected TABLE or DATABASE keyword");
}

std::string Parser::parseUseStatement() {
    expect(USE, "Expected USE keyword");
    const std::string name = expect(IDENTIFIER, "Expected database name after USE")->value;
    expect(SEMICOLON, "Expected ';' after USE statement");
    useDatabase(name);
    currentDb = name;
    return name;
}

std::unique_ptr<UpdateStatement> Parser::parseUpdateStatement() {
    MutexLock catalogLock(dbMutex);
    expect(UPDATE, "Expected UPDATE keyword");
    auto statement = std::make_unique<UpdateStatement>();
    statement->tableName = expect(IDENTIFIER, "Expected table name")->value;
    expect(SET, "Expected SET keyword");
    while (true) {
        std::string column = expect(IDENTIFIER, "Expected column name")->value;
        expect(EQUAL, "Expected '=' in SET clause");
        if (!check(STRING) && !check(NUMBER) && !check(IDENTIFIER))
            throw std::runtime_error("Invalid value in UPDATE SET clause");
        statement->assignments.emplace_back(std::move(column), consume()->value);
        if (check(COMMA)) {
            consume();
            continue;
        }
        if (check(WHERE)) {
            consume();
            statement->where = std::make_unique<WhereClause>();
            statement->where->expression = parseLogical();
            expect(SEMICOLON, "Expected ';' after UPDATE statement");
            return statement;
        }
        throw std::runtime_error("UPDATE without WHERE is not allowed");
    }
}

void Parser::parseDeleteStatement() {
    expect(DELETE, "Expected DELETE keyword");
    expect(FROM, "Expected FROM keyword");
    auto statement = std::make_unique<DeleteStatement>();
    statement->tableName = expect(IDENTIFIER, "Expected table name")->value;
    if (check(WHERE)) {
        consume();
        statement->where = std::make_unique<WhereClause>();
        statement->where->expression = parseLogical();
    }
    expect(SEMICOLON, "Expected ';' after DELETE statement");
    CommandRunner::handleDelete(statement);
}

std::unique_ptr<DropStatement> Parser::parseDropStatement() {
    expect(DROP, "Expected drop keyword");
    requireCurrentDb();
    auto statement = std::make_unique<DropStatement>();
    const Token* kind = peek();
    if (kind && kind->type == TABLE) {
        consume();
        statement->name = expect(IDENTIFIER, "not a identifier\n")->value;
        statement->isTable = true;
        CommandRunner::generateDropStatement(statement);
        return statement;
    }
    if (kind && kind->type == DATABASE) {
        consume();
        statement->name = expect(IDENTIFIER, "not a identifier\n")->value;
        statement->isTable = false;
        // Clears the caches and the current database itself, before the
        // files that the dropped catalog no longer names are removed.
        CommandRunner::generateDropStatement(statement);
        currentDb.clear();
        return statement;
    }
    if (kind) consume();
    throw std::runtime_error("error in drop ");
}
