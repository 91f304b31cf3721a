/*
 * Splits text into words and turns each word into numeric ids, learning unknown words as it meets
 * them. Process cuts the text and asks WordIds for the ids, which come from the byte itself, from
 * the number's value or from table_, and then adds case bits. LemmaText goes the other way through
 * texts_, so it can name only ids that Define or WordIds entered there before. Environment hands
 * out one shared instance, so words learned through one port are known through the others.
 */
#include "testing/lemmatiser/test_lemmatiser.h"

#include <cstring>

namespace vextest {

namespace {

bool IsWordByte(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80; }
bool IsDigits(const std::string& w) {
    for (unsigned char c : w) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return !w.empty();
}

// Gives 0 without ASCII letters, 1 for lower or mixed case, 2 for all capitals and 3 for a leading
// capital. "home" is 1, "HOME" 2, "Home" 3; a lone "A" counts as 3, and "hOME" as 1.
uint32_t CaseClass(const std::string& w) {
    bool lower = false;
    bool upper = false;
    for (unsigned char c : w) {
        lower |= c >= 'a' && c <= 'z';
        upper |= c >= 'A' && c <= 'Z';
    }
    if (!lower && !upper) {
        return 0;
    }
    if (!lower) {
        return w.size() > 1 ? 2 : 3;
    }
    return (w[0] >= 'A' && w[0] <= 'Z') ? 3 : 1;
}

std::string Lower(const std::string& w) {
    std::string s = w;
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
        }
    }
    return s;
}

// Parts are loaded one after the other; a word never runs from one span into the next.
bool SpanEdge(const LingTextInput& input, uint64_t offset) {
    for (uint64_t s = 0; s < input.spanCount(); ++s) {
        const TextSpan& span = input.spans()[s];
        if (span.start == offset || span.start + span.length == offset) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The word is stored as given but looked up in lower case, so a definition with ASCII capitals is
// not found by WordIds.
void TestLemmatiser::Define(const std::string& word, const std::vector<uint32_t>& ids) {
    table_[word] = ids;
    for (uint32_t id : ids) {
        // Case bits 26 and 27 are cleared from the key, just as LemmaText clears them. From kind 3
        // up, only the kind and the low 18 bits stay: 0x3C000001 becomes 0x30000001.
        texts_[id >= 0x30000000u ? (id & 0xF003FFFFu) : (id & 0xF3FFFFFFu)] = word;
    }
}

uint32_t TestLemmatiser::IdOf(const std::string& word) { return WordIds(word, true).front(); }

std::vector<uint32_t> TestLemmatiser::WordIds(const std::string& word, bool learn) {
    if (word.size() == 1 && !IsWordByte(static_cast<unsigned char>(word[0]))) {
        return {0x10000000u | static_cast<unsigned char>(word[0])};
    }
    if (IsDigits(word)) {
        uint32_t value = 0;
        for (char c : word) {
            // The value wraps at 26 bits to stay below the kind: "67108865" gives 1. "007" and "7"
            // share an id too, and texts_ keeps the spelling seen last.
            value = (value * 10 + static_cast<uint32_t>(c - '0')) & 0x3FFFFFF;
        }
        texts_[0x20000000u | value] = word;
        return {0x20000000u | value};
    }
    const std::string key = Lower(word);
    auto it = table_.find(key);
    if (it != table_.end()) {
        return it->second;
    }
    if (!learn) {
        return {};
    }
    const uint32_t n = next_++;
    // The low 18 bits count words and the kind moves up when they run out: n = 0x3FFFF gives
    // 0x3003FFFF, n = 0x40000 gives 0x40000000.
    const uint32_t id = ((3 + n / 0x40000u) << 28) | (n % 0x40000u);
    Define(key, {id});
    return {id};
}

LingEnvironment TestLemmatiser::Environment(TestLemmatiser* shared) {
    LingEnvironment environment;
    // The pointer goes back to TestLemmatiser before it becomes a LingPort, as the base may sit at
    // another address. Since destroy does nothing, the shared object must outlive its ports.
    environment.make = [](const VEXAllocator*, const void* env) -> LingPort* {
        return static_cast<LingPort*>(const_cast<TestLemmatiser*>(static_cast<const TestLemmatiser*>(env)));
    };
    environment.destroy = [](const VEXAllocator*, LingPort*) {};
    environment.environment = shared;
    return environment;
}

int TestLemmatiser::Open(int, fstorage* storage) { return storage == nullptr ? -22 : 0; }

int TestLemmatiser::Process(const LingTextInput& input, LingResult* result, uint32_t) {
    // A scripted failure is used up by one call and leaves the result untouched.
    if (failProcess_ != 0) {
        const int code = failProcess_;
        failProcess_ = 0;
        return code;
    }
    result->Clear();
    const char* text = input.text();
    const uint64_t n = input.length();
    std::vector<uint64_t> starts;
    uint64_t i = 0;
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
            continue;
        }
        uint64_t j = i + 1;
        if (IsWordByte(c)) {
            while (j < n && IsWordByte(static_cast<unsigned char>(text[j])) && !SpanEdge(input, j)) {
                ++j;
            }
        }
        if (maxWords_ != 0 && starts.size() >= maxWords_) {
            break;
        }
        const std::string word(text + i, j - i);
        const uint32_t caseBits = CaseClass(word) << 26;
        LingWord w{static_cast<uint64_t>(result->lemmas.size()), 0, 0};
        for (uint32_t id : WordIds(word, true)) {
            const uint32_t full = id | caseBits;
            if (result->lemmas.Append(&full, 1) != 0) {
                return -12;
            }
            ++w.lemmaCount;
        }
        if (result->words.Append(&w, 1) != 0) {
            return -12;
        }
        // One start offset per stored word, so an index into starts is also an index into
        // result->words.
        starts.push_back(i);
        i = j;
    }
    for (uint64_t s = 0; s < input.spanCount(); ++s) {
        const TextSpan& span = input.spans()[s];
        LingRegion region{span.id, 0, 0};
        uint64_t first = starts.size();
        uint64_t count = 0;
        for (uint64_t w = 0; w < starts.size(); ++w) {
            // A span takes the words that start in its half-open range; as starts only rises, they
            // form one unbroken run. A span without words gets 0 and 0.
            if (starts[w] >= span.start && starts[w] < span.start + span.length) {
                first = count == 0 ? w : first;
                ++count;
            }
        }
        region.firstWord = count == 0 ? 0 : first;
        region.wordCount = count;
        if (result->regions.Append(&region, 1) != 0) {
            return -12;
        }
    }
    result->primaryLanguage = input.primaryLanguage != 0 ? input.primaryLanguage : primary_;
    result->secondaryLanguage = input.primaryLanguage != 0 ? input.secondaryLanguage : secondary_;
    return 0;
}

int TestLemmatiser::LemmaText(uint32_t id, char* buffer, size_t size) {
    if (size == 0) {
        return -22;
    }
    buffer[0] = 0;
    if (id == 0 || id == 0xFFFFFFFFu) {
        return 0;
    }
    std::string text;
    if ((id >> 28) == 1) {
        text.assign(1, static_cast<char>(id & 0xFF));
    } else {
        auto it = texts_.find(id >= 0x30000000u ? (id & 0xF003FFFFu) : (id & 0xF3FFFFFFu));
        if (it == texts_.end()) {
            return -103;
        }
        text = it->second;
    }
    const size_t n = text.size() < size ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
    // The full length is returned even when the copy was cut: "hello" into 4 bytes stores "hel"
    // and returns 5.
    return static_cast<int>(text.size());
}

int TestLemmatiser::LemmatizeWord(uint32_t* ids, size_t max, const char* text, size_t length) {
    const std::vector<uint32_t> found = WordIds(std::string(text, length), true);
    for (size_t k = 0; k < found.size() && k < max; ++k) {
        ids[k] = found[k];
    }
    return static_cast<int>(found.size());
}

// Unlike LemmatizeWord, it learns no new word and returns the number of ids written, not the
// number found. Kind 0 accepts ids of every kind.
int TestLemmatiser::LookupWordIds(int kind, uint32_t* ids, size_t max, const char* text, size_t length) {
    int n = 0;
    for (uint32_t id : WordIds(std::string(text, length), false)) {
        if ((kind == 0 || static_cast<int>(id >> 28) == kind) && static_cast<size_t>(n) < max) {
            ids[n++] = id;
        }
    }
    return n;
}

int TestLemmatiser::LemmaDictionaryType(uint32_t id) {
    switch (id >> 28) {
        case 3: return 2;
        case 4: return 3;
        default: return -34;
    }
}

int TestLemmatiser::DictionaryKindOf(uint32_t lcid) {
    switch (lcid) {
        case 1033: return 3;
        case 1049: return 4;
        default: return -34;
    }
}

}  // namespace vextest
