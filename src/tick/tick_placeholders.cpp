// Stand-ins for the indicator, strategy and batch-writing executors until
// their real implementations land. Every executor fails with
// "not implemented yet", so a statement that reaches one goes through its
// normal failure path and is never reported as having succeeded.

#include <map>
#include <stdexcept>
#include <string>

#include "tick/messages.hpp"
#include "tick/batch_writer.hpp"
#include "tick/tick_statements.hpp"

namespace {

[[noreturn]] void notImplemented() { throw std::runtime_error(TickMessages::kNotImplemented); }

}  // namespace

namespace HFT::InitalStorage {

std::map<std::string, std::string> Indicators;

// Nothing is stored on disk yet, so there is nothing to restore.
void initialIndicatorLoad() {}
void initialStrategyLoad() {}

}  // namespace HFT::InitalStorage

void BatchWriter::parseEnableBatchStatement(const std::unique_ptr<EnableStatement>&) {
    notImplemented();
}
bool BatchWriter::writeHFTDataToIndexFile(int) { return false; }
void BatchWriter::openWriter(int64_t, const std::string&) {}

void IndicatorHandler::parseIndicators(const std::unique_ptr<AddHftIndicatorStatement>&) {
    notImplemented();
}

void IndicatorHandler::parsingAddIndicator(const std::unique_ptr<AddIndicatorOnTableStatement>&) {
    notImplemented();
}

std::string IndicatorHandler::parsingFetchIndicatorStatement(
    const std::unique_ptr<FetchIndicatorStatement>&) {
    notImplemented();
}

void StrategyHandler::parseStrategy(const std::unique_ptr<AddHftStrategyStatement>&) {
    notImplemented();
}

void StrategyHandler::parsingAddStrategy(const std::unique_ptr<AddStrategyOnTableStatement>&) {
    notImplemented();
}
