#include "internal/logo/sums_db.h"

#include <cmath>

#include "ap/error.h"
#include "ap/readers.h"

namespace ap {

SumsDB::SumsDB(const std::shared_ptr<ReadableFileI>& source) {
    if (!source) ThrowError("SumsDB: nulled readable interface");
    const auto stream = OpenReadableStream(source);
    if (!*stream) ThrowError("SumsDB: Failed to open db file");
    while (!stream->eof()) {
        int32_t id = 0;
        std::array<float, 4> sums{};
        if (!(*stream >> id >> sums[0] >> sums[1] >> sums[2] >> sums[3])) break;
        sums_[id] = sums;
    }
}

bool SumsDB::Check(int32_t id, const float measured[4]) const {
    const auto it = sums_.find(id);
    if (it == sums_.end()) return false;
    float sum = 0.0f;
    for (int i = 0; i < 4; ++i) sum += std::fabs(measured[i] - it->second[i]);
    // The tolerance is the single-precision 0.01 that the sum itself is made of, so that a sum of
    // exactly 0.01 is out.
    return static_cast<double>(sum) < static_cast<double>(0.01f);
}

}  // namespace ap
