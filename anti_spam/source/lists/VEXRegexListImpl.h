#pragma once

// Regular-expression, phrase and e-mail user lists. Each record keeps its pattern compiled by
// PCRE inside the list block, so a loaded list matches without compiling anything; compiled
// bytes are therefore tied to the PCRE build that wrote them.

#include "DIdavo/EString.h"
#include "UniqueStringsBuffer.h"
#include "VEXListData.h"

struct __pat_tree;

// A wildcard pattern ('*' any run, '?' one character) as a regular expression. nonSpace makes the
// wildcards stop at white space; emailMode lower-cases A to Z and lets "@domain" match any user.
[[nodiscard]] int GlobToRegex(const char* pattern, bool nonSpace, bool emailMode, TEString<char>* out);

class VEXRegexListImpl : public VEXListData {
public:
    explicit VEXRegexListImpl(const VEXAllocator* allocator) : VEXListData(allocator) {}

    uint32_t GetListType() override { return kRegexListTag; }
    int BeforeGetSolidData() override;
    // PCRE cannot tell forged compiled bytes from its own, so each loaded record must be what its
    // pattern text compiles to. A block whose digest was checked is compiled once per process.
    int AfterSetSolidData() override;

    [[nodiscard]] int Add(const char* pattern, uint16_t weight, uint8_t options);
    // Found once the weights of the matching records reach the threshold (0: never). With a
    // collector every match is added to it: the whole text when collectSubject is set (which also
    // sets found), else the record's pattern.
    [[nodiscard]] virtual int Match(const char* text, size_t length, bool* found, uint16_t threshold,
                                    UniqueStringsBuffer* collector, bool collectSubject);

protected:
    // Where the records end; 0 when the end word is damaged.
    uint32_t RecordsEnd() const;
};

class VEXPhraseListImpl : public VEXRegexListImpl {
public:
    explicit VEXPhraseListImpl(const VEXAllocator* allocator) : VEXRegexListImpl(allocator) {}

    [[nodiscard]] int Add(const char* phrase, uint16_t weight);
    [[nodiscard]] int Match(const char* text, size_t length, bool* found, UniqueStringsBuffer* collector);
};

class VEXEMailListImpl : public VEXRegexListImpl {
public:
    // Wildcard patterns gather into one alternation until it reaches limit characters.
    VEXEMailListImpl(const VEXAllocator* allocator, size_t limit);
    ~VEXEMailListImpl() override;

    uint32_t GetListType() override { return kEMailListTag; }
    bool CanSetData() override { return words_ == nullptr; }
    int BeforeGetSolidData() override;
    int AfterSetSolidData() override;

    [[nodiscard]] int Add(const char* text, uint16_t weight);
    [[nodiscard]] int Match(const char* address, bool* found, UniqueStringsBuffer* collector, bool collectSubject);

private:
    int Flush(uint16_t weight);
    void DropWords();

    TEString<char> pending_;
    size_t limit_;
    __pat_tree* words_ = nullptr;
    UniqueStringsBuffer seen_;
};
