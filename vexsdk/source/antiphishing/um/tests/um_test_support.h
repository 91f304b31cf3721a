#pragma once

// Shared pieces of the URL-masks tests: a sink that keeps the trace lines, databases with their
// stores attached as a factory attaches them, and symbols shown as plain mask text.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/urlmasks/ufdb.h"
#include "um/database.h"
#include "um/joint_url_masks.h"
#include "um/legacy_url_masks.h"
#include "um/trace.h"

namespace umtest {

struct Line {
    int level;
    std::string text;
    friend bool operator==(const Line&, const Line&) = default;
};

class RecordingLogger : public um::TraceLoggerI {
public:
    void write(const std::string& text, int level) override { lines.push_back({level, text}); }
    std::vector<Line> lines;
};

// Installs a recording sink for the test's lifetime.
class Recorded {
public:
    Recorded() : logger_(std::make_shared<RecordingLogger>()) { um::SetTraceLogger(logger_); }
    ~Recorded() { um::SetTraceLogger(std::make_shared<um::NullLogger>()); }
    std::vector<Line>& lines() { return logger_->lines; }
    // The warning lines only.
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& line : logger_->lines) {
            if (line.level == um::kTraceWarning) out.push_back(line.text);
        }
        return out;
    }

private:
    std::shared_ptr<RecordingLogger> logger_;
};

template <typename Store = um::db::mask::LegacyURLMasks>
std::unique_ptr<um::db::URLMasksDatabase> Database() {
    auto db = std::make_unique<um::db::URLMasksDatabase>();
    db->AttachMasks(std::make_unique<Store>(), std::make_unique<Store>());
    return db;
}

inline int Load(um::db::URLMasksDatabase& db, const std::string& bytes, uint32_t flags = um::db::kLoadUrls) {
    return db.Load(vextest::urlmasks::Stream(bytes), flags);
}

// "*" for STAR, "?" for ANY, every other symbol as its byte.
inline std::string Text(const um::db::mask::Symbols& symbols) {
    std::string out;
    for (int32_t s : symbols) {
        out += s == um::db::mask::STAR ? '*' : s == um::db::mask::ANY ? '?' : static_cast<char>(s);
    }
    return out;
}

inline um::db::mask::Symbols Parse(const std::string& mask) {
    um::db::mask::Symbols out;
    um::db::mask::ParseMask(reinterpret_cast<const uint8_t*>(mask.data()), mask.size(), out);
    return out;
}

}  // namespace umtest
