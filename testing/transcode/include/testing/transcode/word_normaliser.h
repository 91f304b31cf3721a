#pragma once

// A text normaliser whose words a test chooses: the text is split at blanks, each word kept as
// it is, and the record laid out as the code-page library lays it out (the words each followed
// by one space, the source as the normalised text, one word record per word). Fails on request.

#include <cstring>
#include <string>
#include <vector>

#include "testing/transcode/null_transcoder.h"
#include "transcode_records.h"

namespace vextest {

class WordNormaliser : public NullTranscoder {
public:
    bool fail = false;
    int calls = 0;

    int TextNormalize(const VEXAllocator* allocator, const char* text, int length, const char*,
                      norm_text_t* result) override {
        ++calls;
        if (fail) return 0;
        std::memset(result, 0, sizeof(*result));
        std::string words;
        std::vector<norm_word_t> records;
        for (int at = 0; at < length;) {
            while (at < length && text[at] == ' ') ++at;
            const int start = at;
            while (at < length && text[at] != ' ') ++at;
            if (at == start) break;
            norm_word_t word{};
            word.out_start = static_cast<int32_t>(words.size());
            words.append(text + start, static_cast<size_t>(at - start));
            word.out_end = static_cast<int32_t>(words.size());
            words += ' ';
            word.src_start = start;
            word.src_length = at - start;
            records.push_back(word);
        }
        result->text = static_cast<char*>(VEXMalloc(allocator, words.size() + 1));
        std::memcpy(result->text, words.c_str(), words.size() + 1);
        result->text_capacity = static_cast<int32_t>(words.size() + 1);
        result->text_length = static_cast<int32_t>(words.size());
        result->normalized = static_cast<char*>(VEXMalloc(allocator, static_cast<size_t>(length) + 1));
        std::memcpy(result->normalized, text, static_cast<size_t>(length));
        result->normalized[length] = 0;
        result->normalized_length = length;
        result->words = static_cast<norm_word_t*>(VEXMalloc(allocator, (records.size() + 1) * sizeof(norm_word_t)));
        if (!records.empty()) std::memcpy(result->words, records.data(), records.size() * sizeof(norm_word_t));
        result->words_capacity = static_cast<int32_t>(records.size() + 1);
        result->words_count = static_cast<int32_t>(records.size());
        return static_cast<int>(records.size()) + 1;
    }
};

}  // namespace vextest
