#pragma once

// Bases for the URL-masks tests, fuzz seeds and benchmarks, written at run time by the independent
// writer ufdb.py (see its usage for the layout keys), and an in-memory stream to load them from.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "um/input_stream.h"

namespace vextest::urlmasks {

// One file's bytes per layout of the JSON list. Throws std::runtime_error when the writer fails.
std::vector<std::string> WriteBases(const std::string& json_list);
std::string WriteBase(const std::string& json_layout);
// The URL key of text as the writer folds it from Python's MD5; text holds no single quote.
uint64_t Fold(const std::string& text);

// Reads from a copy of the bytes. fail_from: a Read that starts at or after this offset returns -1.
class MemoryStream : public um::db::InputStreamI {
public:
    explicit MemoryStream(std::string bytes, uint64_t fail_from = UINT64_MAX)
        : bytes_(std::move(bytes)), fail_from_(fail_from) {}
    void Seek(uint32_t offset) override { position_ = offset; }
    uint32_t Size() override { return static_cast<uint32_t>(bytes_.size()); }
    int64_t Read(void* buffer, uint32_t count) override;

private:
    std::string bytes_;
    uint64_t fail_from_;
    uint64_t position_ = 0;
};

inline std::shared_ptr<um::db::InputStreamI> Stream(std::string bytes) {
    return std::make_shared<MemoryStream>(std::move(bytes));
}

}  // namespace vextest::urlmasks
