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
#include "query/messages.hpp"
#include "query/parser.hpp"
#include "storage/command_runner.hpp"

std::unique_ptr<SelectStatement> Parser::parseSelectStatement() {
    expect(SELECT, QueryMessages::kExpectedSelectKeyword);
    // The database check comes before any column is read, so a SELECT with no current database
    // fails at once.
    requireCurrentDb();
    auto statement = std::make_unique<SelectStatement>();
    // A star is stored as the single column "*", and no names may follow it.
    if (check(MULTIPLY)) {
        consume();
        statement->columns.push_back("*");
    } else {
        // At least one name is required, and a trailing comma fails because the next token must
        // then be a name.
        while (true) {
            statement->columns.emplace_back(expect(IDENTIFIER, QueryMessages::kExpectedColumnName)->value);
            if (!check(COMMA)) break;
            consume();
        }
    }
    expect(FROM, QueryMessages::kExpectedFromKeyword);
    statement->tableName = expect(IDENTIFIER, QueryMessages::kExpectedTableName)->value;
    if (check(WHERE)) {
        consume();
        statement->where = std::make_unique<WhereClause>();
        statement->where->expression = parseLogical();
    }
    // Any single word after the table or WHERE clause is consumed, but only "limit" adds a clause:
    // SELECT a FROM t foo parses with no limit, and later tokens are not checked.
    if (check(IDENTIFIER)) {
        const Token* word = consume();
        if (word->value == "limit") {
            const Token* count = expect(NUMBER, QueryMessages::kExpectedLimitNumber);
            statement->limit = std::make_unique<LimitClause>();
            statement->limit->count = toInt32(count->value);
        }
    }
    return statement;
}

std::unique_ptr<InsertStatement> Parser::parseInsertStatement() {
    expect(INSERT, QueryMessages::kExpectedInsert);
    expect(INTO, QueryMessages::kExpectedInto);
    auto statement = std::make_unique<InsertStatement>();
    statement->tableName = expect(IDENTIFIER, QueryMessages::kExpectedTableName)->value;
    expect(OPEN_PAREN, QueryMessages::kExpectedOpenParenBeforeColumns);
    // Room for an ordinary row up front: grown one name at a time, each list
    // would be allocated again for its second and third entries.
    constexpr size_t kUsualColumns = 8;
    statement->columns.reserve(kUsualColumns);
    statement->values.reserve(kUsualColumns);
    while (true) {
        statement->columns.emplace_back(expect(IDENTIFIER, QueryMessages::kExpectedColumnName)->value);
        if (!check(COMMA)) break;
        consume();
    }
    expect(CLOSE_PAREN, QueryMessages::kExpectedCloseParenAfterColumns);
    expect(VALUES, QueryMessages::kExpectedValues);
    expect(OPEN_PAREN, QueryMessages::kExpectedOpenParenBeforeValues);
    while (true) {
        // Only strings and numbers are values; a bare word such as true is rejected here.
        if (!check(STRING) && !check(NUMBER))
            throw std::runtime_error(QueryMessages::kExpectedInsertValue);
        // The one copy of the value (the token is a view of the text).
        statement->values.emplace_back(consume()->value);
        if (!check(COMMA)) break;
        consume();
    }
    expect(CLOSE_PAREN, QueryMessages::kExpectedCloseParenAfterValues);
    expect(SEMICOLON, QueryMessages::kExpectedSemicolonAtEnd);
    // The count is compared only after the whole statement has parsed, so (a, b) VALUES (1); fails
    // here rather than at the parenthesis.
    if (statement->values.size() != statement->columns.size())
        throw std::runtime_error(QueryMessages::kColumnValueCountMismatch);
    // The table's existence is checked only after parsing, and the insert runs before the node is
    // returned; a failure in either throws instead of returning.
    auto [exists, message] = MyUtility::checkIfTableExist(statement->tableName);
    if (!exists) throw std::runtime_error(message);
    CommandRunner::generateInsertTableStatement(statement);
    return statement;
}

std::unique_ptr<CreateStatement> Parser::parseCreateStatement() {
    expect(CREATE, QueryMessages::kExpectedCreateKeyword);
    auto statement = std::make_unique<CreateStatement>();
    // Only the TABLE form needs a current database; CREATE DATABASE does not.
    if (check(TABLE)) {
        consume();
        requireCurrentDb();
        statement->name = expect(IDENTIFIER, QueryMessages::kExpectedTableName)->value;
        expect(OPEN_PAREN, QueryMessages::kExpectedOpenParenAfterTableName);
        while (true) {
            // The close parenthesis is tested at the top of each pass, so CREATE TABLE t () makes
            // a table with no columns and a trailing comma, as in (a INT,), is accepted.
            if (check(CLOSE_PAREN)) {
                consume();
                // The table is created as soon as the list closes; tokens after the parenthesis,
                // including any semicolon, are not looked at.
                CommandRunner::generateCreateTableStatement(statement);
                return statement;
            }
            ColumnDefinition column;
            column.name = expect(IDENTIFIER, QueryMessages::kExpectedColumnName)->value;
            if (!check(INT) && !check(VARCHAR))
                throw std::runtime_error(QueryMessages::kExpectedColumnType);
            const Token* type = consume();
            column.type = type->value;
            // The precision is 0 for every column, including a sized VARCHAR.
            column.precision = 0;
            if (type->type == VARCHAR && check(OPEN_PAREN)) {
                consume();
                const Token* size = expect(NUMBER, QueryMessages::kExpectedVarcharSize);
                expect(CLOSE_PAREN, QueryMessages::kExpectedCloseParenAfterVarcharSize);
                // VARCHAR(20) becomes the type text "varchar(20)", the digits copied as written. A
                // VARCHAR without a size keeps the keyword's own text.
                column.type = "varchar(" + std::string(size->value) + ")";
            }
            // Constraints come in any order, and a repeated one is pushed again, as in UNIQUE
            // UNIQUE, which lists it twice.
            while (true) {
                if (check(NOT)) {
                    consume();
                    expect(NULL_, QueryMessages::kExpectedNullAfterNot);
                    column.constraints.push_back(NOT_NULL_CONSTRAINT);
                } else if (check(PRIMARY)) {
                    consume();
                    expect(KEY, QueryMessages::kExpectedKeyAfterPrimary);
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
            // After a column only a comma or the close parenthesis may follow; the parenthesis
            // itself is consumed on the next pass.
            if (check(COMMA)) {
                consume();
            } else if (!check(CLOSE_PAREN)) {
                throw std::runtime_error(QueryMessages::kExpectedColumnListSeparator);
            }
        }
    }
    if (check(DATABASE)) {
        consume();
        statement->isDatabase = true;
        statement->name = expect(IDENTIFIER, QueryMessages::kExpectedDatabaseName)->value;
        // The database is created before the node is returned, and no semicolon is checked for.
        createDatabase(statement->name);
        return statement;
    }
    throw std::runtime_error(QueryMessages::kExpectedTableOrDatabase);
}

std::string Parser::parseUseStatement() {
    expect(USE, QueryMessages::kExpectedUseKeyword);
    const std::string name(expect(IDENTIFIER, QueryMessages::kExpectedDatabaseNameAfterUse)->value);
    expect(SEMICOLON, QueryMessages::kExpectedSemicolonAfterUse);
    // useDatabase runs first, so if it throws, currentDb keeps its earlier value.
    useDatabase(name);
    currentDb = name;
    return name;
}

std::unique_ptr<UpdateStatement> Parser::parseUpdateStatement() {
    // The lock is taken before any token is read and, as a local, lives until the function returns
    // or throws, so it covers the WHERE parse as well.
    MutexLock catalogLock(dbMutex);
    expect(UPDATE, QueryMessages::kExpectedUpdateKeyword);
    auto statement = std::make_unique<UpdateStatement>();
    statement->tableName = expect(IDENTIFIER, QueryMessages::kExpectedTableName)->value;
    expect(SET, QueryMessages::kExpectedSetKeyword);
    while (true) {
        std::string column(expect(IDENTIFIER, QueryMessages::kExpectedColumnName)->value);
        expect(EQUAL, QueryMessages::kExpectedEqualsInSet);
        // Unlike INSERT, an assignment also accepts a bare word, whose text is kept as written.
        if (!check(STRING) && !check(NUMBER) && !check(IDENTIFIER))
            throw std::runtime_error(QueryMessages::kInvalidSetValue);
        statement->assignments.emplace_back(std::move(column), consume()->value);
        if (check(COMMA)) {
            consume();
            continue;
        }
        if (check(WHERE)) {
            consume();
            statement->where = std::make_unique<WhereClause>();
            statement->where->expression = parseLogical();
            expect(SEMICOLON, QueryMessages::kExpectedSemicolonAfterUpdate);
            return statement;
        }
        // An UPDATE must end in WHERE: a list that ends in anything other than a comma or WHERE
        // fails, so a whole-table update cannot be written.
        throw std::runtime_error(QueryMessages::kUpdateWithoutWhere);
    }
}

void Parser::parseDeleteStatement() {
    expect(DELETE, QueryMessages::kExpectedDeleteKeyword);
    expect(FROM, QueryMessages::kExpectedFromKeyword);
    auto statement = std::make_unique<DeleteStatement>();
    statement->tableName = expect(IDENTIFIER, QueryMessages::kExpectedTableName)->value;
    // WHERE is optional here, and without it handleDelete receives a statement whose where field
    // is null.
    if (check(WHERE)) {
        consume();
        statement->where = std::make_unique<WhereClause>();
        statement->where->expression = parseLogical();
    }
    expect(SEMICOLON, QueryMessages::kExpectedSemicolonAfterDelete);
    CommandRunner::handleDelete(statement);
}

std::unique_ptr<DropStatement> Parser::parseDropStatement() {
    expect(DROP, QueryMessages::kExpectedDropKeyword);
    // A current database is required even for DROP DATABASE, before the kind of drop is read.
    requireCurrentDb();
    auto statement = std::make_unique<DropStatement>();
    const Token* kind = peek();
    if (kind && kind->type == TABLE) {
        consume();
        statement->name = expect(IDENTIFIER, QueryMessages::kNotAnIdentifier)->value;
        statement->isTable = true;
        CommandRunner::generateDropStatement(statement);
        return statement;
    }
    if (kind && kind->type == DATABASE) {
        consume();
        statement->name = expect(IDENTIFIER, QueryMessages::kNotAnIdentifier)->value;
        statement->isTable = false;
        // Clears the caches and the current database itself, before the
        // files that the dropped catalog no longer names are removed.
        CommandRunner::generateDropStatement(statement);
        // currentDb is cleared whichever database was named, even one other than the current one.
        currentDb.clear();
        return statement;
    }
    // The unknown word is consumed before the error is thrown.
    if (kind) consume();
    throw std::runtime_error(QueryMessages::kDropNeitherTableNorDatabase);
}
