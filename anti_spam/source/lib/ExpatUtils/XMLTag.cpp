/*
 * Holds one XML element: its strings, an attribute map and two separate stores of children, a map
 * keyed by name and a growing array of pointers that keeps the order of adding. Array children are
 * built in blocks taken from the tag's allocator, so they are destroyed by hand and then freed.
 * Running out of memory travels as VEXErrorException; lookups and additions turn it into null or a
 * code, while the copy constructor and TakeFrom let it out.
 */
#include "XMLTag.h"

#include <string.h>

#include <algorithm>
#include <utility>

#define XMLTAG_SOURCE "lib/ExpatUtils/XMLTag"

namespace {

// A lookup key over the caller's bytes without copying them into the tag's allocator.
TEString<char> Key(const VEXAllocator* allocator, const char* text, int64_t length) {
    return TEString<char>(allocator, text, length);
}

}  // namespace

// An address with all bits set, distinct from null and from any real tag. It may only be compared,
// never dereferenced.
XMLTag* const XMLTag::SKIP = reinterpret_cast<XMLTag*>(~static_cast<uintptr_t>(0));

// The members take the parameter, not allocator_, which is declared after them and is not yet set
// when they are built.
XMLTag::XMLTag(const VEXAllocator* allocator)
    : name(allocator),
      text(allocator),
      attributes(TEStringLess(), StringMap::allocator_type(allocator)),
      keyed_children(TEStringLess(), TagMap::allocator_type(allocator)),
      allocator_(allocator) {}

XMLTag::XMLTag(const XMLTag& other)
    : name(other.name),
      text(other.text),
      attributes(other.attributes),
      keyed_children(other.keyed_children),
      descriptor(other.descriptor),
      Parsed(other.Parsed),
      code_page(other.code_page),
      allocator_(other.allocator_) {
    // A constructor that throws gets no destructor call, so the children copied so far must be
    // freed here.
    try {
        for (int64_t i = 0; i < other.child_count_; ++i) {
            if (!GrowChildren()) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
            void* block = VEXMalloc(allocator_, sizeof(XMLTag));
            if (block == nullptr) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
            try {
                children_[child_count_] = new (block) XMLTag(*other.children_[i]);
            } catch (...) {
                VEXFree(allocator_, block);
                throw;
            }
            // Counted only once the copy is fully built, so FreeChildren never destroys an unbuilt
            // slot.
            ++child_count_;
        }
    } catch (...) {
        FreeChildren();
        throw;
    }
}

XMLTag::~XMLTag() { FreeChildren(); }

// Resets the fields so that a second call does nothing and GrowChildren can start again. Keyed
// children are not touched.
void XMLTag::FreeChildren() {
    for (int64_t i = 0; i < child_count_; ++i) {
        children_[i]->~XMLTag();
        VEXFree(allocator_, children_[i]);
    }
    VEXFree(allocator_, children_);
    children_ = nullptr;
    child_count_ = 0;
    child_capacity_ = 0;
}

// Makes room for one more pointer, 16 slots at a time: with 16 children in 16 slots the next call
// asks for 32. On failure the fields keep their old values.
bool XMLTag::GrowChildren() {
    if (child_count_ < child_capacity_) return true;
    int64_t capacity = child_capacity_ + 16;
    void* block = VEXRealloc(allocator_, children_, static_cast<size_t>(capacity) * sizeof(XMLTag*));
    if (block == nullptr) return false;
    children_ = static_cast<XMLTag**>(block);
    child_capacity_ = capacity;
    return true;
}

// The descriptor stays, so a described root is still described after being emptied.
void XMLTag::Clear() {
    name.Assign(nullptr, 0);
    text.Assign(nullptr, 0);
    attributes.clear();
    keyed_children.clear();
    FreeChildren();
    code_page = 0;
    Parsed = false;
}

// The steps that can throw come before FreeChildren, so a failure leaves the array children in
// place. The other tag must not be one of this tag's array children, since those are destroyed
// before its array is taken.
void XMLTag::TakeFrom(XMLTag& other) {
    name.AssignOrThrow(other.name);
    text.AssignOrThrow(other.text);
    // Maps may be swapped only when their allocators are equal; otherwise the entries are copied.
    if (attributes.get_allocator() == other.attributes.get_allocator()) {
        attributes.swap(other.attributes);
        keyed_children.swap(other.keyed_children);
    } else {
        attributes = other.attributes;
        keyed_children = other.keyed_children;
    }
    FreeChildren();
    std::swap(children_, other.children_);
    std::swap(child_count_, other.child_count_);
    std::swap(child_capacity_, other.child_capacity_);
    descriptor = other.descriptor;
    Parsed = other.Parsed;
    code_page = other.code_page;
}

XMLTag* XMLTag::ChildAt(int64_t index) const {
    if (index < 0 || index >= child_count_) return nullptr;
    return children_[index];
}

// The result points into the map and lasts until that attribute is removed. A key that cannot be
// allocated looks the same as a missing attribute.
const TEString<char>* XMLTag::GetAttribute(const char* key, int64_t length) const {
    if (key == nullptr) return nullptr;
    try {
        auto it = attributes.find(Key(allocator_, key, length));
        return it == attributes.end() ? nullptr : &it->second;
    } catch (const VEXErrorException&) {
        return nullptr;
    }
}

int XMLTag::SetAttribute(const char* key, int64_t key_length, const char* value, int64_t value_length) {
    try {
        TEString<char> k = Key(allocator_, key, key_length);
        auto it = attributes.find(k);
        if (it != attributes.end()) return it->second.Assign(value, value_length);
        attributes.emplace(k, TEString<char>(allocator_, value, value_length));
        return VEX_OK;
    } catch (const VEXErrorException&) {
        return VEX_ERROR_NO_MEMORY;
    }
}

void XMLTag::RemoveAttribute(const char* key, int64_t length) {
    try {
        attributes.erase(Key(allocator_, key, length));
    } catch (const VEXErrorException&) {
    }
}

XMLTag* XMLTag::FindChild(const char* key, int64_t length) {
    try {
        auto it = keyed_children.find(Key(allocator_, key, length));
        return it == keyed_children.end() ? nullptr : &it->second;
    } catch (const VEXErrorException&) {
        return nullptr;
    }
}

// Stores a deep copy and returns a pointer to it, or null when memory runs out; the caller keeps
// its own tag.
XMLTag* XMLTag::AddChild(const XMLTag& tag, bool keyed) {
    try {
        if (keyed) {
            // Emplace would keep an existing entry, so the old one goes first and the last child
            // of a name wins. The tag passed in must not be that old entry.
            keyed_children.erase(tag.name);
            auto it = keyed_children.emplace(TEString<char>(tag.name), tag).first;
            it->second.code_page = code_page;
            return &it->second;
        }
        // Room is made before the copy, so that storing the finished child cannot fail.
        if (!GrowChildren()) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        void* block = VEXMalloc(allocator_, sizeof(XMLTag));
        if (block == nullptr) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        XMLTag* copy;
        try {
            copy = new (block) XMLTag(tag);
        } catch (...) {
            VEXFree(allocator_, block);
            throw;
        }
        copy->code_page = code_page;
        children_[child_count_++] = copy;
        return copy;
    } catch (const VEXErrorException&) {
        vex_log_error("VEX_ERROR_INDICATION at %hs:%d", XMLTAG_SOURCE, __LINE__);
        return nullptr;
    }
}

int XMLTag::RemoveChildAt(int64_t index) {
    if (index < 0 || index >= child_count_) return 1;
    children_[index]->~XMLTag();
    VEXFree(allocator_, children_[index]);
    // Closes the gap and keeps the order: removing index 0 of 3 moves two pointers, removing the
    // last moves none.
    memmove(children_ + index, children_ + index + 1, static_cast<size_t>(child_count_ - index - 1) * sizeof(XMLTag*));
    --child_count_;
    return 0;
}
