#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "LingPort.h"

namespace vextest {

// Words are runs of letters and digits (bytes from 0x80 count as letters); every other byte but
// blanks is a one-character word. Lemma ids:
//   one character        0x10000000 | byte
//   a run of digits      0x20000000 | value (26 bits)
//   other words          their table entry, or a new id of kind 3 (0x30000000 | n) the first
//                        time they are seen; letters are matched lower-cased.
// A word's letter case is reported in bits 26-27: 1 lower, 2 all capitals, 3 initial capital,
// 0 none. Kind 3 belongs to the dictionary of 1033 (type 2), kind 4 to 1049 (type 3).
class TestLemmatiser final : public LingPort {
public:
    TestLemmatiser() = default;

    // Fixes the lemma ids of a word (lower case); two ids make an ambiguous word.
    void Define(const std::string& word, const std::vector<uint32_t>& ids);
    // The id a word gets (defining it when new).
    uint32_t IdOf(const std::string& word);
    void SetLanguages(uint32_t primary, uint32_t secondary) {
        primary_ = primary;
        secondary_ = secondary;
    }
    // The next Process fails with this code (0: none).
    void FailNextProcess(int code) { failProcess_ = code; }

    // The maker and destroyer for a LingEnvironment whose environment is a TestLemmatiser.
    static LingEnvironment Environment(TestLemmatiser* shared);

    uint32_t GetFlags() const override { return flags_; }
    uint32_t SetFlags(uint32_t flags) override {
        const uint32_t old = flags_;
        flags_ = flags;
        return old;
    }
    void SetMaxWords(uint64_t count) override { maxWords_ = count; }
    int Create(uint32_t, uint32_t, bool, bool) override { return 0; }
    int Open(int mode, fstorage* storage) override;
    int Save(fstorage* storage, bool, bool) override { return storage == nullptr ? -22 : 0; }
    void SetLanguagesUsed(bool) override {}
    void Close() override {}
    int Process(const LingTextInput& input, LingResult* result, uint32_t flags) override;
    int LemmaText(uint32_t id, char* buffer, size_t size) override;
    int LemmatizeWord(uint32_t* ids, size_t max, const char* text, size_t length) override;
    int LookupWordIds(int kind, uint32_t* ids, size_t max, const char* text, size_t length) override;
    int LemmaDictionaryType(uint32_t id) override;
    int DictionaryKindOf(uint32_t lcid) override;

    uint64_t maxWords() const { return maxWords_; }

private:
    std::vector<uint32_t> WordIds(const std::string& word, bool learn);

    std::map<std::string, std::vector<uint32_t>> table_;
    std::map<uint32_t, std::string> texts_;
    uint32_t next_ = 1;
    uint32_t flags_ = 0;
    uint64_t maxWords_ = 0;
    uint32_t primary_ = 1033;
    uint32_t secondary_ = 0;
    int failProcess_ = 0;
};

}  // namespace vextest
