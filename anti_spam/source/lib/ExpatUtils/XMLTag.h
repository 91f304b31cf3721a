#pragma once

// A tree of XML elements as the XML layer reads and writes it. Every string and container of a
// tag takes its memory from the allocator the tag was made with.

#include <stdint.h>

#include <map>

#include "DIdavo/EString.h"
#include "DIdavo/file_utils.h"

class XMLTag;
struct XMLTagDesc;

using TEStringLess = TEString<char>::Less;

// A name and length the caller owns; the descriptions are static tables.
struct XmlName {
    const char* text;
    int64_t length;
};

struct XMLAttrDesc {
    XmlName name;     // an empty name ends the list
    uint8_t optional; // 0: required
    uint8_t hidden;   // the writer leaves it out
};

struct XMLChildDesc {
    const XMLTagDesc* descriptor;  // null ends the list
    uint8_t multiple;              // appended to the child array instead of keyed by name
};

struct XMLTagDesc {
    XmlName name;  // empty in a child list: any element
    uint8_t text_allowed;
    const XMLAttrDesc* attributes;
    const XMLChildDesc* children;
    bool (*end_check)(XMLTag* tag);
    bool (*start_check)(XMLTag* tag);
};

class XMLTag {
public:
    using StringMap = std::map<TEString<char>, TEString<char>, TEStringLess,
                               VexStdAllocator<std::pair<const TEString<char>, TEString<char>>>>;
    using TagMap = std::map<TEString<char>, XMLTag, TEStringLess,
                            VexStdAllocator<std::pair<const TEString<char>, XMLTag>>>;

    // The current-tag marker of an element being skipped.
    static XMLTag* const SKIP;

    explicit XMLTag(const VEXAllocator* allocator);
    XMLTag(const XMLTag& other);  // deep; throws VEXErrorException(3) when memory runs out
    XMLTag& operator=(const XMLTag&) = delete;
    virtual ~XMLTag();

    void Clear();

    // Takes over everything of the other tag but leaves its allocator alone.
    void TakeFrom(XMLTag& other);

    XMLTag* ChildAt(int64_t index) const;
    int64_t ChildCount() const { return child_count_; }

    const TEString<char>* GetAttribute(const char* name, int64_t length = -1) const;
    int SetAttribute(const char* name, int64_t name_length, const char* value, int64_t value_length);
    void RemoveAttribute(const char* name, int64_t length = -1);

    XMLTag* FindChild(const char* name, int64_t length = -1);
    XMLTag* AddChild(const XMLTag& tag, bool keyed);
    int RemoveChildAt(int64_t index);

    const VEXAllocator* allocator() const { return allocator_; }

    TEString<char> name;
    TEString<char> text;
    StringMap attributes;
    TagMap keyed_children;
    const XMLTagDesc* descriptor = nullptr;
    bool Parsed = false;
    int32_t code_page = 0;

private:
    void FreeChildren();
    bool GrowChildren();

    const VEXAllocator* allocator_;
    XMLTag** children_ = nullptr;
    int64_t child_count_ = 0;
    int64_t child_capacity_ = 0;
};
