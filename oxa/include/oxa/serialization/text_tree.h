#pragma once

// The JSON-like text tree: value, array and object nodes, the parser that builds them from a
// source and the writer that prints them into a sink with a chosen layout.

#include <cstddef>
#include <cstdint>
#include <new>

#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"
#include "oxa/system/file_io.h"

namespace oxa {

// Deeper nesting is refused, so neither the parser nor the destruction of a tree can exhaust the
// stack on hostile text.
constexpr size_t kMaxTextTreeDepth = 512;

struct TextTreeName {
    const char* begin;
    const char* end;
};

// Writer options. A negative nested_indent keeps brackets on the neighbouring lines; otherwise it
// is the extra indentation of a container that is an object member. A negative member_indent is
// the tight form without blanks.
struct TextTreeLayout {
    int32_t nested_indent = 4;
    int32_t member_indent = 2;
    uint8_t omit_unique_id = 0;
    uint8_t arrow = 0;
};

class TextSource {
public:
    virtual ~TextSource() = default;
    // InvalidState at the end of input.
    virtual result_t ReadChar(char* c) = 0;
    virtual result_t PeekChar(char* c) = 0;
    virtual result_t SkipChars(const char* set, size_t length) = 0;
    // Appends until a stop byte: 0 when one was met, 1 when the input ended first. A quote after
    // an unpaired backslash is no stop; the backslash state lasts between calls.
    virtual result_t ReadUntil(string_t* out, bool include_stop, const char* stops, size_t length) = 0;
    virtual result_t ExpectText(const char* text, size_t length) = 0;
};

class TextSink {
public:
    virtual ~TextSink() = default;
    // Each returns the number of characters written.
    virtual size_t WriteChar(char c) = 0;
    virtual size_t WriteWideChar(char16_t c) = 0;
    virtual size_t WriteFill(size_t count, char c) = 0;
    virtual size_t WriteWideFill(size_t count, char16_t c) = 0;
    virtual size_t WriteText(const char* text, size_t length) = 0;
    virtual size_t WriteWideText(const char16_t* text, size_t length) = 0;

    // Cleared by a writer that saw a short write.
    uint8_t ok = 1;
};

class TextTreeValue;
class TextTreeArray;
class TextTreeObject;

class TextTreeNode {
public:
    TextTreeNode(const TextTreeNode&) = delete;
    TextTreeNode& operator=(const TextTreeNode&) = delete;

    // `delete node` destroys the subtree and gives the memory back to the node's allocator.
    void operator delete(TextTreeNode* node, std::destroying_delete_t);

    virtual TextTreeValue* AsValue() { return nullptr; }
    virtual TextTreeArray* AsArray() { return nullptr; }
    virtual TextTreeObject* AsObject() { return nullptr; }
    virtual result_t AddChild(TextTreeName name, TextTreeNode*** slot);
    virtual result_t RemoveChild(TextTreeName name);
    virtual result_t FindChild(TextTreeName name, TextTreeNode*** slot);
    virtual result_t CountChildren(bool want_nodes, int32_t* count);
    virtual result_t GetChild(uint32_t index, bool want_nodes, string_t* name_buffer, TextTreeName* name,
                              TextTreeNode*** slot);
    virtual result_t Write(TextSink* sink, bool newline_before, size_t indent, const TextTreeLayout* layout) = 0;

    IAllocator* allocator() const { return allocator_; }
    virtual ~TextTreeNode();

protected:
    explicit TextTreeNode(IAllocator* allocator);

private:
    IAllocator* allocator_;
};

class TextTreeValue final : public TextTreeNode {
public:
    explicit TextTreeValue(IAllocator* allocator) : TextTreeNode(allocator), text(allocator) {}
    TextTreeValue* AsValue() override { return this; }
    result_t Write(TextSink* sink, bool newline_before, size_t indent, const TextTreeLayout* layout) override;

    string_t text;
    bool quoted = true;
};

// Arrays and objects: a circular list of children in order.
class TextTreeContainer : public TextTreeNode {
public:
    struct Entry {
        Entry* next;
        Entry* previous;
        string_t key;
        TextTreeNode* child;
    };

    result_t CountChildren(bool want_nodes, int32_t* count) override;
    uint32_t size() const { return count_; }

protected:
    explicit TextTreeContainer(IAllocator* allocator);
    ~TextTreeContainer() override;

    Entry* Append(TextTreeName key);
    void Remove(Entry* entry);
    Entry* At(uint32_t position) const;
    // The index-th child of one family (nodes: null or containers; values: value nodes).
    Entry* FamilyAt(uint32_t index, bool want_nodes) const;
    Entry* first() const { return head_.next == &head_ ? nullptr : head_.next; }
    Entry* after(Entry* e) const { return e->next == &head_ ? nullptr : e->next; }

private:
    Entry head_;
    uint32_t count_ = 0;
};

class TextTreeArray final : public TextTreeContainer {
public:
    explicit TextTreeArray(IAllocator* allocator) : TextTreeContainer(allocator) {}
    TextTreeArray* AsArray() override { return this; }
    result_t AddChild(TextTreeName name, TextTreeNode*** slot) override;
    result_t RemoveChild(TextTreeName name) override;
    result_t FindChild(TextTreeName name, TextTreeNode*** slot) override;
    result_t GetChild(uint32_t index, bool want_nodes, string_t* name_buffer, TextTreeName* name,
                      TextTreeNode*** slot) override;
    result_t Write(TextSink* sink, bool newline_before, size_t indent, const TextTreeLayout* layout) override;
};

class TextTreeObject final : public TextTreeContainer {
public:
    explicit TextTreeObject(IAllocator* allocator) : TextTreeContainer(allocator) {}
    TextTreeObject* AsObject() override { return this; }
    result_t AddChild(TextTreeName name, TextTreeNode*** slot) override;
    result_t RemoveChild(TextTreeName name) override;
    result_t FindChild(TextTreeName name, TextTreeNode*** slot) override;
    result_t GetChild(uint32_t index, bool want_nodes, string_t* name_buffer, TextTreeName* name,
                      TextTreeNode*** slot) override;
    result_t Write(TextSink* sink, bool newline_before, size_t indent, const TextTreeLayout* layout) override;
};

// Empty nodes from the allocator (null: the C heap); no memory throws std::bad_alloc.
TextTreeValue* MakeTextTreeValue(IAllocator* allocator);
TextTreeArray* MakeTextTreeArray(IAllocator* allocator);
TextTreeObject* MakeTextTreeObject(IAllocator* allocator);

// *out receives the root (null for the text null); on failure it may hold a partial tree, which
// the caller deletes.
result_t ParseTextTree(TextSource* source, TextTreeNode** out, IAllocator* allocator);

// Reads from [*begin, end), moving *begin past what it takes. ExpectText fails with NotFound.
class MemoryTextSource : public TextSource {
public:
    MemoryTextSource(const char* begin, const char* end) : current_(begin), end_(end) {}
    result_t ReadChar(char* c) override;
    result_t PeekChar(char* c) override;
    result_t SkipChars(const char* set, size_t length) override;
    result_t ReadUntil(string_t* out, bool include_stop, const char* stops, size_t length) override;
    result_t ExpectText(const char* text, size_t length) override;

    const char* current() const { return current_; }
    const char* end() const { return end_; }
    void Reset(const char* begin, const char* end) {
        current_ = begin;
        end_ = end;
    }

private:
    const char* current_;
    const char* end_;
    bool escaped_ = false;
};

// Reads an IIO from its current position through a 512-byte buffer. ExpectText fails with
// Unexpected.
class StreamTextSource : public TextSource {
public:
    explicit StreamTextSource(IIO* io) : io_(io) {}
    result_t ReadChar(char* c) override;
    result_t PeekChar(char* c) override;
    result_t SkipChars(const char* set, size_t length) override;
    result_t ReadUntil(string_t* out, bool include_stop, const char* stops, size_t length) override;
    result_t ExpectText(const char* text, size_t length) override;

private:
    // 0 with bytes buffered, 1 at the end of input, or the read's failure.
    result_t Fill();

    RefPtr<IIO> io_;
    char buffer_[512];
    MemoryTextSource window_{buffer_, buffer_};
    bool at_end_ = false;
};

// UTF-16 characters through the locale must give one byte each.
class NarrowTextSink : public TextSink {
public:
    explicit NarrowTextSink(string_t* target) : target_(target) {}
    size_t WriteChar(char c) override;
    size_t WriteWideChar(char16_t c) override;
    size_t WriteFill(size_t count, char c) override;
    size_t WriteWideFill(size_t count, char16_t c) override;
    size_t WriteText(const char* text, size_t length) override;
    size_t WriteWideText(const char16_t* text, size_t length) override;

private:
    string_t* target_;
};

// Narrow bytes through the locale must give one character up to U+FFFF each.
class Utf16TextSink : public TextSink {
public:
    explicit Utf16TextSink(u16string_t* target) : target_(target) {}
    size_t WriteChar(char c) override;
    size_t WriteWideChar(char16_t c) override;
    size_t WriteFill(size_t count, char c) override;
    size_t WriteWideFill(size_t count, char16_t c) override;
    size_t WriteText(const char* text, size_t length) override;
    size_t WriteWideText(const char16_t* text, size_t length) override;

private:
    u16string_t* target_;
};

}  // namespace oxa
