#pragma once
// File helpers of the catalog. Failures are std::runtime_error with fixed
// messages.

#include <string>
#include <utility>

// CurrentDbFile::readAtStart and CurrentDbFile::write, under their older names.
std::string getCurrentDatabase(std::string path);

namespace MyUtility {
void changeCurrentDb(std::string name);
bool checkIfFileExist(std::string path);
void createFile(std::string path, std::string content);
void overwriteFile(std::string path, std::string content);
std::pair<bool, std::string> readAFile(std::string path);
std::pair<bool, std::string> checkIfTableExist(std::string tableName);
std::string extractBaseName(std::string path);
}  // namespace MyUtility

// CREATE DATABASE of `name`: the catalog template, then make it current.
void createDatabase(const std::string& name);
// Removes tableDirectory/<database> and everything in it, if present.
// Throws "Failed to remove <folder>: <reason>".
void removeTableFolder(const std::string& database);
// The text CREATE DATABASE writes into a new catalog document.
std::string catalogTemplate(const std::string& name);
