#pragma once

// Four reference numbers per logo id, read from "sums_db".

#include <array>
#include <cstdint>
#include <map>
#include <memory>

#include "ap/readable.h"

namespace ap {

class SumsDB {
public:
    // ap::Error "SumsDB: nulled readable interface" for a null source.
    explicit SumsDB(const std::shared_ptr<ReadableFileI>& source);

    // The summed absolute differences of the four numbers stay below 0.01.
    bool Check(int32_t id, const float measured[4]) const;
    size_t size() const { return sums_.size(); }

private:
    std::map<int32_t, std::array<float, 4>> sums_;
};

}  // namespace ap
