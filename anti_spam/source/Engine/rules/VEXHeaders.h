#pragma once

// The editable header sets of one check: one VEXHeaders per MIME entity, filled from the parsed
// message and changed by the rule scripts; the engine collects the headers the rules added to
// the root's set. Values taken from the message are converted to UTF-8 on first request, once
// per code page.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "DIdavo/DynamicContext.h"
#include "DIdavo/EString.h"
#include "DIdavo/VexStdAllocator.h"
#include "StringsHash.h"

class DecWordsIterator;
class MimeEntity;
class MimeParser;

class VEXHeaderData {
public:
    // UTF-8, never null for a live value (null only when the conversion cache cannot grow).
    virtual const char* GetValue(int code_page) = 0;
    virtual ~VEXHeaderData() = default;
};

// A value set by the rules; it also keeps the set's copy of the header's name.
class VEXHeaderDataSimple : public VEXHeaderData {
public:
    // Throws VEXErrorException when either copy fails.
    VEXHeaderDataSimple(const VEXAllocator* allocator, const char* name, const char* value);
    ~VEXHeaderDataSimple() override;
    const char* GetValue(int code_page) override;
    const char* Name() const { return name_; }

private:
    const VEXAllocator* allocator_;
    TEString<char> value_;
    char* name_;
};

// A value of the parsed message: raw bytes with their decoded words in place.
class VEXHeaderDataMime : public VEXHeaderData {
public:
    VEXHeaderDataMime(const VEXAllocator* allocator, const dynamic_context_t* context, const char* raw,
                      int32_t length, std::shared_ptr<DecWordsIterator> words);
    ~VEXHeaderDataMime() override = default;
    // Code page 0 reads as koi8-r; it says how bytes outside decoded words, and words of an
    // unknown charset, are read.
    const char* GetValue(int code_page) override;

private:
    void Fill(uint32_t code_page, TEString<char>& out);
    bool AppendConverted(const char* bytes, int64_t length, uint32_t code_page, TEString<char>& out);

    using Cache = std::map<int, TEString<char>, std::less<int>,
                           VexStdAllocator<std::pair<const int, TEString<char>>>>;
    const VEXAllocator* allocator_;
    const dynamic_context_t* context_;
    const char* raw_;
    int32_t length_;
    std::shared_ptr<DecWordsIterator> words_;
    Cache cache_;
};

class VEXHeaders {
public:
    // Throws VEXErrorException (3) when the tables cannot be made.
    VEXHeaders(const VEXAllocator* allocator, const dynamic_context_t* context);
    virtual ~VEXHeaders();
    VEXHeaders(const VEXHeaders&) = delete;
    VEXHeaders& operator=(const VEXHeaders&) = delete;

    virtual bool AddHeader(const char* name, const char* value);
    // Replaces every header of the name by one.
    virtual bool SetHeader(const char* name, const char* value);
    virtual void DelHeader(const char* name);
    virtual bool HasHeader(const char* name);
    // The next occurrence of the name: one counter serves every name until SetIteratorStart.
    virtual const char* GetHeaderValue(const char* name, int code_page);
    virtual void SetIteratorStart();

    // The next header added by the rules, or of the whole set, in table order.
    bool GetNewHeader(const char** name, const char** value);
    bool GetHeaderFull(const char** name, const char** value);

    // Adds the entity's header fields; false when one cannot be added.
    bool Fill(MimeEntity* entity);

    // The header-name hash: the windows-1251 lower case of the first four bytes, little-endian.
    static uint32_t NameHash(const char* name);

private:
    bool Next(StringsHash* table, StringsHashCursor* cursor, const char* who, const char** name,
              const char** value);

    StringsHash all_;
    StringsHashCursor all_cursor_;
    StringsHash added_;
    StringsHashCursor added_cursor_;
    int32_t counter_ = 0;
    const VEXAllocator* allocator_;
    const dynamic_context_t* context_;
};

class VEXFullHeaders {
public:
    VEXFullHeaders(const VEXAllocator* allocator, const dynamic_context_t* context);
    virtual ~VEXFullHeaders() = default;
    VEXFullHeaders(const VEXFullHeaders&) = delete;
    VEXFullHeaders& operator=(const VEXFullHeaders&) = delete;

    // The set of entity number index (0: the root), null out of range.
    virtual VEXHeaders* GetHeader(int index);

    // One set per entity: the root, then the siblings of an entity before its children.
    bool Build(MimeParser* parser);
    int Count() const { return static_cast<int>(sets_.size()); }

private:
    const VEXAllocator* allocator_;
    const dynamic_context_t* context_;
    std::vector<std::shared_ptr<VEXHeaders>, VexStdAllocator<std::shared_ptr<VEXHeaders>>> sets_;
};
