#pragma once
#include <cstdint>

#include "mime_sys.h"

// Header fields (or parameters) as NUL-terminated strings in one text buffer, indexed in pairs:
// name offset, 0, value offset, decoded-value number (0 none, else block number + 1).
class HeaderFieldList {
public:
    explicit HeaderFieldList(const VEXAllocator* allocator, int32_t text_capacity = 256);
    ~HeaderFieldList();
    HeaderFieldList(const HeaderFieldList&) = delete;
    HeaderFieldList& operator=(const HeaderFieldList&) = delete;

    int Append(const char* bytes, int32_t length, bool close);
    // Stores a whole field at once: name and value, each closed.
    int AppendField(const char* name, int32_t name_length, const char* value, int32_t value_length);
    const char* Find(const char* name, uint32_t* decoded, int n) const;
    const char* GetAt(const char** value, uint32_t* decoded, int index) const;
    bool SetDecodedIndex(int field, uint32_t number);
    int Count() const { return index_count_ / 4; }
    void Clear();
    void Swap(HeaderFieldList& other);
    // Walks the strings two at a time (name, value) with the spare cursor.
    const char* First(const char** value);
    const char* Next(const char** value);

private:
    bool Allocate();
    bool GrowText(int32_t needed);
    bool GrowIndex(int32_t needed);

    const VEXAllocator* allocator_;
    int32_t text_capacity_;
    int32_t initial_text_capacity_;
    int32_t text_length_ = 0;
    char* text_ = nullptr;
    int32_t index_capacity_;
    int32_t index_count_ = 0;
    uint32_t* index_ = nullptr;
    int32_t cursor_ = -2;
};
