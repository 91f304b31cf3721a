// Text from mail through a parental-control keyword matcher: every match must lie inside the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "testing/urlmasks/ufdb.h"
#include "um/easy.h"

namespace {

um::easy::KeywordMatcherI& Matcher() {
    // Static locals keep the factory and its matcher for the whole process, so the base is built
    // once and later inputs pay just for Match.
    static const auto factory = [] {
        auto f = um::easy::CreateCheckFactory(um::easy::ParCtl, um::easy::Legacy);
        // Without their stars "bet", "*bet" and "bet*" are the same text, so all three records
        // hang on one trie node.
        const std::string base = vextest::urlmasks::WriteBase(R"({"categories": [[[1,2]], [[3,4],[5,6]]],
            "words": ["bet", "*bet", "bet*", "*et*", "a", "abcdefgh", "b c"], "word_links": [0, 1, 0, 1, 0, 1, 0],
            "synthetic": {"words": 50}})");
        if (f->Load(vextest::urlmasks::Stream(base)) != 0 || f->Build() != 0) __builtin_trap();
        return f;
    }();
    static const auto matcher = factory->CreateKeywordMatcher();
    return *matcher;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto length = static_cast<uint32_t>(size);
    for (const auto& m : Matcher().Match(data, length)) {
        // An offset equal to length is already outside, so for an empty input any match traps.
        if (m.offset >= length) __builtin_trap();
    }
    return 0;
}
