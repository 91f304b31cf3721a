#pragma once

#include <string>
#include <vector>

#include "Extractor.h"

namespace libformat_test {

// Collects every delivery of an extractor; answers what `answer` says.
struct Deliveries {
    std::vector<std::string> texts;
    int16_t answer = 0;

    std::string Joined() const {
        std::string all;
        for (const std::string& t : texts) all += t;
        return all;
    }
    static int16_t Handler(TExtractor* extractor, const char* text, size_t length) {
        auto* self = static_cast<Deliveries*>(extractor->GetHandlerContext());
        self->texts.emplace_back(text, length);
        return self->answer;
    }
};

inline int16_t Feed(TExtractor* extractor, const std::string& content) {
    return extractor->Process(reinterpret_cast<const uint8_t*>(content.data()), content.size());
}

// The records from the first to the one marked last.
inline std::vector<MarkupRecord> Records(const TExtractor* extractor) {
    std::vector<MarkupRecord> out;
    for (const MarkupRecord* r = extractor->GetTokens(); r != nullptr; ++r) {
        out.push_back(*r);
        if ((r->value & kMarkupLast) != 0) break;
    }
    return out;
}

}  // namespace libformat_test
