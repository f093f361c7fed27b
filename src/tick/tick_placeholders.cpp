// Stand-ins for the batch-writing executor until its real implementation
// lands. ENABLE BATCH WRITING fails with "not implemented yet", so it goes
// through its normal failure path and is never reported as having succeeded.

#include <stdexcept>
#include <string>

#include "tick/messages.hpp"
#include "tick/batch_writer.hpp"

namespace {

[[noreturn]] void notImplemented() { throw std::runtime_error(TickMessages::kNotImplemented); }

}  // namespace

void BatchWriter::parseEnableBatchStatement(const std::unique_ptr<EnableStatement>&) {
    notImplemented();
}
bool BatchWriter::writeHFTDataToIndexFile(int) { return false; }
void BatchWriter::openWriter(int64_t, const std::string&) {}
