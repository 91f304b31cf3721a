/*
 * Turns JSON-like text into a tree of values, arrays and objects, and such a tree back into text.
 * ParseValue picks the node type from the first character and hangs the node in its parent's slot;
 * ParseArray and ParseObject append an entry for the next child and call it again. Writing
 * recurses the same way, from containers into their children, with a sink taking the output as
 * bytes or UTF-16 units. Short writes are noted in the sink's ok flag and reported when a node
 * ends. A node's memory goes back to the allocator it came from.
 */
#include "oxa/serialization/text_tree.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace oxa {
namespace {

constexpr char kBlanks[] = " \r\n\t";
constexpr size_t kBlankCount = 4;
// An unquoted token runs up to one of these. The colon is not among them, so 12:30 is read as one
// token.
constexpr char kTokenStops[] = " \r\n\t{}[],\"";
constexpr size_t kTokenStopCount = 10;

bool InSet(char c, const char* set, size_t length) { return std::memchr(set, c, length) != nullptr; }

size_t NameLength(TextTreeName name) { return static_cast<size_t>(name.end - name.begin); }

// Decimal index of a name of digits; false for any other byte. Too many digits saturate.
bool ParseIndex(TextTreeName name, uint64_t* index) {
    // An empty name passes the loop untouched and gives index 0, which is why
    // TextTreeArray::AddChild tests the length itself.
    uint64_t value = 0;
    for (const char* p = name.begin; p != name.end; ++p) {
        if (*p < '0' || *p > '9') return false;
        // The limit leaves room for a last digit of 9, so the multiplication cannot wrap. Once at
        // UINT64_MAX the value stays there, and the callers' comparison with size() rejects it.
        value = value > (UINT64_MAX - 9) / 10 ? UINT64_MAX : value * 10 + static_cast<uint64_t>(*p - '0');
    }
    *index = value;
    return true;
}

template <typename T>
T* MakeNode(IAllocator* allocator) {
    // A null allocator stands for malloc. The node keeps the pointer, so its operator delete can
    // pick the matching way to free it.
    void* memory = allocator ? allocator->Allocate(sizeof(T)) : std::malloc(sizeof(T));
    if (!memory) throw std::bad_alloc();
    try {
        return new (memory) T(allocator);
    } catch (...) {
        // After a throwing constructor there is no node to delete, so the raw block goes back
        // here.
        if (allocator) {
            allocator->Free(memory);
        } else {
            std::free(memory);
        }
        throw;
    }
}

// Sink writes that clear `ok` when they come up short.
struct Out {
    // Borrowed together with its ok flag, so a failure recorded by a nested writer's own Out is
    // still seen by the outer Status.
    TextSink* sink;
    void Char(char c) {
        if (sink->WriteChar(c) != 1) sink->ok = 0;
    }
    void Text(const char* text, size_t length) {
        if (length && sink->WriteText(text, length) != length) sink->ok = 0;
    }
    void Text(const char* text) { Text(text, std::strlen(text)); }
    void Fill(size_t count) {
        if (count && sink->WriteFill(count, ' ') != count) sink->ok = 0;
    }
    // Backslash escapes for the eight bytes that have them; runs between go out in one call.
    void Escaped(const char* text, size_t length) {
        // run marks the first byte not yet sent. For a"b the quote at offset 1 sends a, then the
        // escaped pair, and moves run to offset 2, so the last call sends b.
        const char* run = text;
        const char* end = text + length;
        for (const char* p = text; p != end; ++p) {
            char escape = 0;
            switch (*p) {
                case '\b': escape = 'b'; break;
                case '\t': escape = 't'; break;
                case '\n': escape = 'n'; break;
                case '\f': escape = 'f'; break;
                case '\r': escape = 'r'; break;
                case '"': escape = '"'; break;
                case '/': escape = '/'; break;
                case '\\': escape = '\\'; break;
                default: continue;
            }
            Text(run, static_cast<size_t>(p - run));
            const char pair[2] = {'\\', escape};
            Text(pair, 2);
            run = p + 1;
        }
        Text(run, static_cast<size_t>(end - run));
    }
    result_t Status() const { return sink->ok ? result::NoError : result::OutOfMemory; }
};

// A null child is a valid entry, written as null. A short write of that word is not returned here
// but stays in sink->ok for the calling container.
result_t WriteChild(TextTreeNode* child, TextSink* sink, bool newline_before, size_t indent,
                    const TextTreeLayout* layout) {
    if (child) return child->Write(sink, newline_before, indent, layout);
    Out{sink}.Text("null", 4);
    return result::NoError;
}

// nested_indent decides whether brackets get line breaks, and a negative member_indent drops the
// optional blanks. With nested_indent 2 the bracket is followed by a line break; with -1 it is
// followed by a blank, or by nothing if member_indent is negative too.
void Open(Out& out, const TextTreeLayout* layout, bool newline_before, size_t indent, char bracket) {
    const bool tight = layout->member_indent < 0;
    if (layout->nested_indent >= 0) {
        if (newline_before) {
            out.Char('\n');
            out.Fill(indent);
        }
        out.Char(bracket);
        out.Char('\n');
    } else {
        out.Char(bracket);
        if (!tight) out.Char(' ');
    }
}

// Must apply the same two tests as Open, or the brackets no longer match in style. indent is the
// container's own, not that of its members.
void Close(Out& out, const TextTreeLayout* layout, size_t indent, char bracket) {
    const bool tight = layout->member_indent < 0;
    if (layout->nested_indent >= 0) {
        out.Char('\n');
        out.Fill(indent);
        out.Char(bracket);
    } else {
        if (!tight) out.Char(' ');
        out.Char(bracket);
    }
}

// Parsing: every nested value goes through ParseValue, one level deeper each time.
result_t ParseValue(TextSource* source, TextTreeNode** slot, IAllocator* allocator, size_t depth);

// Expects the opening quote to be consumed already. The decoded text is added behind what the
// string holds, so ParseObject clears its key before the call.
result_t ReadQuoted(TextSource* source, string_t& text) {
    const size_t start = text.size();
    result_t rc = 0;
    do {
        rc = source->ReadUntil(&text, true, "\"", 1);
        if (Failed(rc)) return rc;
        if (rc == 1) return result::Unexpected;
    } while (text.size() == start);
    // Decode in place; the last byte taken is the closing quote.
    char* data = text.data();
    const size_t end = text.size() - 1;
    // An escape takes two bytes and yields one, so to cannot overtake from. Of the four bytes a\nb
    // three remain, and resize drops the rest along with the closing quote.
    size_t to = start;
    for (size_t from = start; from < end; ++from) {
        char c = data[from];
        if (c == '\\') {
            if (from + 1 >= end) return result::Unexpected;
            switch (data[++from]) {
                case '"': c = '"'; break;
                case '/': c = '/'; break;
                case '\\': c = '\\'; break;
                case 'b': c = '\b'; break;
                case 'f': c = '\f'; break;
                case 'n': c = '\n'; break;
                case 'r': c = '\r'; break;
                case 't': c = '\t'; break;
                default: return result::Unexpected;
            }
        }
        data[to++] = c;
    }
    text.resize(to);
    return result::NoError;
}

result_t ParseArray(TextSource* source, TextTreeArray* array, size_t depth) {
    for (;;) {
        source->SkipChars(kBlanks, kBlankCount);
        char c = 0;
        // Peeking leaves a closing bracket for the read further down and adds no element for it.
        // That covers [] and also a comma right before the bracket.
        result_t rc = source->PeekChar(&c);
        if (Failed(rc)) return rc;
        if (c != ']') {
            char digits[16];
            // AddChild takes nothing but the next free index as a name, so the current size is
            // spelled out: the third element is named 2.
            const int n = std::snprintf(digits, sizeof digits, "%u", array->size());
            TextTreeNode** slot = nullptr;
            rc = array->AddChild({digits, digits + n}, &slot);
            if (Failed(rc)) return rc;
            rc = ParseValue(source, slot, array->allocator(), depth);
            if (Failed(rc)) return rc;
        }
        rc = source->ReadChar(&c);
        if (Failed(rc)) return rc;
        if (c == ']') return result::NoError;
        if (c != ',') return result::Unexpected;
    }
}

result_t ParseObject(TextSource* source, TextTreeObject* object, size_t depth) {
    // One buffer serves all keys of the object, since AddChild copies the name into the entry.
    string_t key(object->allocator());
    for (;;) {
        source->SkipChars(kBlanks, kBlankCount);
        char c = 0;
        result_t rc = source->ReadChar(&c);
        if (Failed(rc)) return rc;
        // Reached for {} and again after a comma, so a comma before the closing brace is accepted.
        if (c == '}') return result::NoError;
        if (c != '"') return result::Unexpected;
        key.clear();
        rc = ReadQuoted(source, key);
        if (Failed(rc)) return rc;
        source->SkipChars(kBlanks, kBlankCount);
        rc = source->ExpectText(":", 1);
        if (Failed(rc)) return rc;
        source->SkipChars(kBlanks, kBlankCount);
        TextTreeNode** slot = nullptr;
        rc = object->AddChild({key.begin(), key.end()}, &slot);
        if (Failed(rc)) return rc;
        rc = ParseValue(source, slot, object->allocator(), depth);
        if (Failed(rc)) return rc;
        rc = source->ReadChar(&c);
        if (Failed(rc)) return rc;
        if (c == '}') return result::NoError;
        if (c != ',') return result::Unexpected;
    }
}

// depth counts the containers around this value. A node is put in the slot before its content is
// read, so after a failure the partial tree still has an owner that frees it.
result_t ParseValue(TextSource* source, TextTreeNode** slot, IAllocator* allocator, size_t depth) {
    source->SkipChars(kBlanks, kBlankCount);
    char c = 0;
    result_t rc = source->ReadChar(&c);
    if (Failed(rc)) return rc;
    switch (c) {
        case '"': {
            TextTreeValue* value = MakeTextTreeValue(allocator);
            *slot = value;
            rc = ReadQuoted(source, value->text);
            break;
        }
        // None of these can begin a value. The gap in [1,,2] ends here, for example.
        case ',':
        case ':':
        case '=':
        case '>':
        case ']':
        case '}':
            return result::Unexpected;
        case '[':
        case '{': {
            // Bounds the recursion of the parser, and for parsed trees that of Write and the
            // destructors as well. Counting starts at 0, so exactly kMaxTextTreeDepth nested
            // containers are accepted.
            if (depth >= kMaxTextTreeDepth) return result::Unexpected;
            if (c == '[') {
                TextTreeArray* array = MakeTextTreeArray(allocator);
                *slot = array;
                rc = ParseArray(source, array, depth + 1);
            } else {
                TextTreeObject* object = MakeTextTreeObject(allocator);
                *slot = object;
                rc = ParseObject(source, object, depth + 1);
            }
            break;
        }
        default: {
            string_t token(allocator);
            token.push_back(c);
            rc = source->ReadUntil(&token, false, kTokenStops, kTokenStopCount);
            if (Failed(rc)) return rc;
            // False means that the input ended with the token, which is fine for a bare value such
            // as a lone 12.
            rc = result::NoError;
            // A bare null leaves the slot null, whereas a quoted one has taken the branch above
            // and stays a text value.
            if (token.size() == 4 && std::memcmp(token.data(), "null", 4) == 0) break;
            TextTreeValue* value = MakeTextTreeValue(allocator);
            *slot = value;
            value->quoted = false;
            value->text.swap(token);
            break;
        }
    }
    if (Failed(rc)) return rc;
    // Callers rely on this: ParseArray and ParseObject read the comma or bracket right after the
    // value, and LoadTextTreeStorage compares the position with the end.
    source->SkipChars(kBlanks, kBlankCount);
    return result::NoError;
}

}  // namespace

// ---- Nodes ----

TextTreeNode::TextTreeNode(IAllocator* allocator) : allocator_(allocator) {
    // operator delete gives this reference back, not the destructor, because the allocator is
    // still needed to free the node's own memory.
    if (allocator_) allocator_->AddRef();
}

TextTreeNode::~TextTreeNode() = default;

// A destroying delete replaces the usual destructor call and so has to make it itself. The
// allocator is copied out before the node is gone and released last, as this may be its final
// reference.
void TextTreeNode::operator delete(TextTreeNode* node, std::destroying_delete_t) {
    IAllocator* allocator = node->allocator_;
    node->~TextTreeNode();
    if (allocator) {
        allocator->Free(node);
        allocator->Release();
    } else {
        std::free(node);
    }
}

// Defaults for nodes that hold no children. Arrays and objects replace them, so callers need not
// ask for the type first.
result_t TextTreeNode::AddChild(TextTreeName, TextTreeNode***) { return result::NotSupported; }
result_t TextTreeNode::RemoveChild(TextTreeName) { return result::NotSupported; }
result_t TextTreeNode::FindChild(TextTreeName, TextTreeNode*** slot) {
    if (slot) *slot = nullptr;
    return result::NotSupported;
}
result_t TextTreeNode::CountChildren(bool, int32_t* count) {
    if (count) *count = 0;
    return result::NotSupported;
}
result_t TextTreeNode::GetChild(uint32_t, bool, string_t*, TextTreeName* name, TextTreeNode*** slot) {
    if (!name || !slot) return result::InvalidArgument;
    *name = {nullptr, nullptr};
    *slot = nullptr;
    return result::NotSupported;
}

result_t TextTreeValue::Write(TextSink* sink, bool, size_t, const TextTreeLayout*) {
    Out out{sink};
    if (quoted) {
        out.Char('"');
        out.Escaped(text.data(), text.size());
        out.Char('"');
    } else {
        // Writing nothing would leave a gap that the parser rejects, so this is reported as an
        // error.
        if (text.empty()) return result::InvalidState;
        out.Text(text.data(), text.size());
    }
    return out.Status();
}

// head_ is a sentinel closing the list into a ring, and an empty list is one where it points to
// itself. Entries hold its address, so a container must stay where it was built.
TextTreeContainer::TextTreeContainer(IAllocator* allocator) : TextTreeNode(allocator), head_{&head_, &head_, {}, nullptr} {}

TextTreeContainer::~TextTreeContainer() {
    while (Entry* e = first()) Remove(e);
}

// The entry is complete before it is linked, so a failed allocation leaves the list as it was.
// Entries are separate blocks, which keeps the address of child, the slot handed to callers, valid
// while others are added.
TextTreeContainer::Entry* TextTreeContainer::Append(TextTreeName key) {
    IAllocator* a = allocator();
    void* memory = a ? a->Allocate(sizeof(Entry)) : std::malloc(sizeof(Entry));
    if (!memory) throw std::bad_alloc();
    Entry* e = nullptr;
    try {
        e = new (memory) Entry{nullptr, nullptr, string_t(key.begin, NameLength(key), a), nullptr};
    } catch (...) {
        if (a) {
            a->Free(memory);
        } else {
            std::free(memory);
        }
        throw;
    }
    // The end of the ring is just before the sentinel. In an empty list head_.previous is the
    // sentinel itself, so the first entry needs no special case.
    e->next = &head_;
    e->previous = head_.previous;
    head_.previous->next = e;
    head_.previous = e;
    ++count_;
    return e;
}

// Deletes the whole subtree along with the entry. Slots that point into either are invalid
// afterwards.
void TextTreeContainer::Remove(Entry* e) {
    e->previous->next = e->next;
    e->next->previous = e->previous;
    --count_;
    delete e->child;
    IAllocator* a = allocator();
    e->~Entry();
    if (a) {
        a->Free(e);
    } else {
        std::free(e);
    }
}

TextTreeContainer::Entry* TextTreeContainer::At(uint32_t position) const {
    if (position >= count_) return nullptr;
    Entry* e = first();
    while (position--) e = e->next;
    return e;
}

// Nodes and values are numbered separately. In [1, {}, null, 2] index 1 is null when nodes are
// wanted and 2 when values are. A null child counts as a node because it can still become a
// container.
TextTreeContainer::Entry* TextTreeContainer::FamilyAt(uint32_t index, bool want_nodes) const {
    for (Entry* e = first(); e; e = after(e)) {
        const bool is_node = !e->child || !e->child->AsValue();
        // The order of the tests matters: index goes down only for entries of the wanted kind.
        if (is_node == want_nodes && index-- == 0) return e;
    }
    return nullptr;
}

result_t TextTreeContainer::CountChildren(bool want_nodes, int32_t* count) {
    // Splits the entries as FamilyAt does, so the indexes below this count are the ones it finds.
    int32_t n = 0;
    for (Entry* e = first(); e; e = after(e)) {
        const bool is_node = !e->child || !e->child->AsValue();
        if (is_node == want_nodes) ++n;
    }
    *count = n;
    return result::NoError;
}

result_t TextTreeArray::AddChild(TextTreeName name, TextTreeNode*** slot) {
    uint64_t index = 0;
    // An array grows at its end only: with two elements the name has to read as 2, and 0002 does
    // so too.
    if (NameLength(name) == 0 || !ParseIndex(name, &index) || index != size() || !slot) {
        return result::InvalidArgument;
    }
    *slot = &Append({nullptr, nullptr})->child;
    return result::NoError;
}

result_t TextTreeArray::RemoveChild(TextTreeName name) {
    uint64_t index = 0;
    if (!ParseIndex(name, &index)) return result::InvalidArgument;
    if (index >= size()) return result::False;
    // Indexes are positions, so the elements behind the removed one move down: once 1 is gone, the
    // former 2 answers to 1.
    Remove(At(static_cast<uint32_t>(index)));
    return result::NoError;
}

result_t TextTreeArray::FindChild(TextTreeName name, TextTreeNode*** slot) {
    *slot = nullptr;
    uint64_t index = 0;
    if (!ParseIndex(name, &index)) return result::InvalidArgument;
    // False does not count as a failure, so callers have to test the slot as well as the result.
    if (index >= size()) return result::False;
    *slot = &At(static_cast<uint32_t>(index))->child;
    return result::NoError;
}

result_t TextTreeArray::GetChild(uint32_t index, bool want_nodes, string_t* name_buffer, TextTreeName* name,
                                 TextTreeNode*** slot) {
    if (!name || !name_buffer || !slot) return result::InvalidArgument;
    Entry* e = FamilyAt(index, want_nodes);
    if (!e) {
        *name = {nullptr, nullptr};
        *slot = nullptr;
        return result::NotFound;
    }
    char digits[16];
    // Pads to four digits, so 3 becomes 0003. The name points into name_buffer and lasts only
    // while the caller leaves that buffer alone.
    const int n = std::snprintf(digits, sizeof digits, "%04u", index);
    name_buffer->append(digits, static_cast<size_t>(n));
    *name = {name_buffer->begin(), name_buffer->end()};
    *slot = &e->child;
    return result::NoError;
}

result_t TextTreeArray::Write(TextSink* sink, bool newline_before, size_t indent, const TextTreeLayout* layout) {
    Out out{sink};
    const bool tight = layout->member_indent < 0;
    Open(out, layout, newline_before, indent, '[');
    const size_t e = tight ? indent : indent + static_cast<size_t>(layout->member_indent);
    bool first_child = true;
    for (Entry* entry = first(); entry; entry = after(entry)) {
        if (first_child) {
            out.Fill(e);
        } else {
            out.Char(',');
            // Without an indent the elements share a line. With nested_indent at -1, member_indent
            // 0 gives [ 1, 2 ] and -1 gives [1,2].
            if (e > 0) {
                out.Char('\n');
                out.Fill(e);
            } else if (!tight) {
                out.Char(' ');
            }
        }
        first_child = false;
        const result_t rc = WriteChild(entry->child, sink, false, e, layout);
        // Leaves an unfinished text in the sink, so the output is of use only when Write succeeds.
        if (Failed(rc)) return rc;
    }
    Close(out, layout, indent, ']');
    return out.Status();
}

result_t TextTreeObject::AddChild(TextTreeName name, TextTreeNode*** slot) {
    // The name is not compared with those present. A repeated name adds a second entry, and lookup
    // and removal stop at the first match.
    if (!slot) return result::InvalidArgument;
    *slot = &Append(name)->child;
    return result::NoError;
}

namespace {
bool KeyIs(const string_t& key, TextTreeName name) {
    return key.size() == NameLength(name) && std::memcmp(key.data(), name.begin, key.size()) == 0;
}
}  // namespace

result_t TextTreeObject::RemoveChild(TextTreeName name) {
    for (Entry* e = first(); e; e = after(e)) {
        if (KeyIs(e->key, name)) {
            Remove(e);
            return result::NoError;
        }
    }
    return result::NotFound;
}

result_t TextTreeObject::FindChild(TextTreeName name, TextTreeNode*** slot) {
    *slot = nullptr;
    for (Entry* e = first(); e; e = after(e)) {
        if (KeyIs(e->key, name)) {
            *slot = &e->child;
            return result::NoError;
        }
    }
    return result::NotFound;
}

result_t TextTreeObject::GetChild(uint32_t index, bool want_nodes, string_t* name_buffer, TextTreeName* name,
                                  TextTreeNode*** slot) {
    if (!name || !name_buffer || !slot) return result::InvalidArgument;
    // The name returned below points into the entry's own key, so it lasts as long as the entry;
    // name_buffer stays unused.
    Entry* e = FamilyAt(index, want_nodes);
    if (!e) {
        *name = {nullptr, nullptr};
        *slot = nullptr;
        return result::NotFound;
    }
    *name = {e->key.begin(), e->key.end()};
    *slot = &e->child;
    return result::NoError;
}

result_t TextTreeObject::Write(TextSink* sink, bool newline_before, size_t indent, const TextTreeLayout* layout) {
    Out out{sink};
    const bool tight = layout->member_indent < 0;
    const bool inline_brackets = layout->nested_indent < 0;
    Open(out, layout, newline_before, indent, '{');
    // m is the column of the keys, c the indent for nested containers. With indent 0 and both
    // layout values 2, keys start at column 2 and a nested bracket on its own line at column 4.
    const size_t m = tight ? indent : indent + static_cast<size_t>(layout->member_indent);
    const size_t c = inline_brackets ? m : m + static_cast<size_t>(layout->nested_indent);
    // The arrow is a form for output; ParseObject expects a colon.
    const char* separator = layout->arrow ? (tight ? "=>" : " => ") : (tight ? ":" : ": ");
    bool first_member = true;
    for (Entry* entry = first(); entry; entry = after(entry)) {
        if (!first_member) {
            out.Char(',');
            if (m > 0) {
                out.Char('\n');
            } else if (!tight) {
                out.Char(' ');
            }
        }
        out.Fill(m);
        out.Char('"');
        out.Escaped(entry->key.data(), entry->key.size());
        out.Char('"');
        out.Text(separator);
        // Nested containers of later members may start on a new line, that of the first may not.
        // first_member must therefore change after this call.
        const result_t rc = WriteChild(entry->child, sink, !first_member, c, layout);
        if (Failed(rc)) return rc;
        first_member = false;
    }
    Close(out, layout, indent, '}');
    return out.Status();
}

TextTreeValue* MakeTextTreeValue(IAllocator* allocator) { return MakeNode<TextTreeValue>(allocator); }
TextTreeArray* MakeTextTreeArray(IAllocator* allocator) { return MakeNode<TextTreeArray>(allocator); }
TextTreeObject* MakeTextTreeObject(IAllocator* allocator) { return MakeNode<TextTreeObject>(allocator); }

// Reads one value and the blanks behind it without asking for the end of the input. After a
// failure *out may hold a partial tree, which the caller must delete.
result_t ParseTextTree(TextSource* source, TextTreeNode** out, IAllocator* allocator) {
    *out = nullptr;
    return ParseValue(source, out, allocator, 0);
}

// ---- Sources ----

result_t MemoryTextSource::ReadChar(char* c) {
    if (current_ == end_) return result::InvalidState;
    *c = *current_++;
    return result::NoError;
}

result_t MemoryTextSource::PeekChar(char* c) {
    if (current_ == end_) return result::InvalidState;
    *c = *current_;
    return result::NoError;
}

result_t MemoryTextSource::SkipChars(const char* set, size_t length) {
    while (current_ != end_ && InSet(*current_, set, length)) ++current_;
    return result::NoError;
}

// A stop that is not included stays unread for the parser. False means the range ran out, with the
// remaining bytes already appended.
result_t MemoryTextSource::ReadUntil(string_t* out, bool include_stop, const char* stops, size_t length) {
    const char* run = current_;
    while (current_ != end_) {
        const char c = *current_;
        // A backslash protects only the quote; other stops end the run even behind one.
        if (!(c == '"' && escaped_) && InSet(c, stops, length)) {
            escaped_ = false;
            out->append(run, static_cast<size_t>(current_ - run));
            if (include_stop) {
                out->push_back(c);
                ++current_;
            }
            return result::NoError;
        }
        // A second backslash cancels the first, so the quote in a\\" ends the text and the one in
        // a\" does not.
        escaped_ = c == '\\' ? !escaped_ : false;
        ++current_;
    }
    out->append(run, static_cast<size_t>(current_ - run));
    return result::False;
}

result_t MemoryTextSource::ExpectText(const char* text, size_t length) {
    // The length is tested first to keep memcmp inside the range. A mismatch consumes nothing.
    if (static_cast<size_t>(end_ - current_) < length || std::memcmp(current_, text, length) != 0) {
        return result::NotFound;
    }
    current_ += length;
    return result::NoError;
}

result_t StreamTextSource::Fill() {
    // A read overwrites buffer_, so unread bytes must be used up before it. NoError promises at
    // least one byte in the window.
    if (window_.current() != window_.end()) return result::NoError;
    if (at_end_) return result::False;
    int32_t got = 0;
    const result_t rc = io_->Read(buffer_, sizeof buffer_, &got);
    if (Failed(rc)) return rc;
    if (got <= 0) {
        at_end_ = true;
        return result::False;
    }
    window_.Reset(buffer_, buffer_ + (got > static_cast<int32_t>(sizeof buffer_) ? sizeof buffer_ : got));
    return result::NoError;
}

result_t StreamTextSource::ReadChar(char* c) {
    const result_t rc = Fill();
    // False is no failure code, so passing it on would let the parser continue with a character
    // that was not read.
    if (rc == result::False) return result::InvalidState;
    if (Failed(rc)) return rc;
    return window_.ReadChar(c);
}

result_t StreamTextSource::PeekChar(char* c) {
    const result_t rc = Fill();
    if (rc == result::False) return result::InvalidState;
    if (Failed(rc)) return rc;
    return window_.PeekChar(c);
}

result_t StreamTextSource::SkipChars(const char* set, size_t length) {
    for (;;) {
        const result_t rc = Fill();
        if (rc == result::False) return result::NoError;
        if (Failed(rc)) return rc;
        window_.SkipChars(set, length);
        // A window of nothing but blanks is used up entirely, and the loop then has to look at the
        // next one.
        if (window_.current() != window_.end()) return result::NoError;
    }
}

result_t StreamTextSource::ReadUntil(string_t* out, bool include_stop, const char* stops, size_t length) {
    for (;;) {
        const result_t rc = Fill();
        if (rc == result::False) return result::False;
        if (Failed(rc)) return rc;
        // If the window runs out first, its bytes are already in out. A token split into 12 and 34
        // by two reads thus comes together as 1234.
        if (window_.ReadUntil(out, include_stop, stops, length) == result::NoError) return result::NoError;
    }
}

result_t StreamTextSource::ExpectText(const char* text, size_t length) {
    const result_t rc = Fill();
    if (Failed(rc)) return rc;
    // Keep what is buffered and top it up so that the whole text can be compared.
    size_t have = static_cast<size_t>(window_.end() - window_.current());
    // Handles a text that straddles two reads: with 1 byte left of 3, that byte moves to the front
    // and reading goes on at buffer_ + 1. A single character needs none of this, as Fill has
    // supplied it.
    if (rc == result::NoError && have < length && length <= sizeof buffer_) {
        std::memmove(buffer_, window_.current(), have);
        while (have < length && !at_end_) {
            int32_t got = 0;
            const result_t read = io_->Read(buffer_ + have, static_cast<uint32_t>(sizeof buffer_ - have), &got);
            if (Failed(read)) return read;
            if (got <= 0) {
                at_end_ = true;
            } else {
                have += static_cast<size_t>(got);
            }
        }
        window_.Reset(buffer_, buffer_ + have);
    }
    // A text cut off by the end of the input fails here in the same way as a wrong one.
    if (Failed(window_.ExpectText(text, length))) return result::Unexpected;
    return result::NoError;
}

// ---- Sinks ----

namespace {
bool WideToByte(char16_t c, char* out) {
    char bytes[MB_LEN_MAX];
    std::mbstate_t state{};
    // Converts by the current C locale and accepts results of exactly one byte. In a UTF-8 locale
    // U+00E9 takes two and is refused; the error value of wcrtomb is refused by the same test.
    const size_t n = std::wcrtomb(bytes, static_cast<wchar_t>(c), &state);
    if (n != 1) return false;
    *out = bytes[0];
    return true;
}
bool ByteToWide(char c, char16_t* out) {
    wchar_t w = 0;
    std::mbstate_t state{};
    // A zero byte returns 0 and is accepted. -1 stands for an invalid byte and -2 for the start of
    // a longer sequence; both are refused, as is a character too large for one char16_t.
    const size_t n = std::mbrtowc(&w, &c, 1, &state);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || static_cast<uint32_t>(w) > 0xFFFF) return false;
    *out = static_cast<char16_t>(w);
    return true;
}
}  // namespace

size_t NarrowTextSink::WriteChar(char c) {
    target_->push_back(c);
    return 1;
}
size_t NarrowTextSink::WriteWideChar(char16_t c) {
    char b = 0;
    if (!WideToByte(c, &b)) return 0;
    target_->push_back(b);
    return 1;
}
size_t NarrowTextSink::WriteFill(size_t count, char c) {
    target_->resize(target_->size() + count, c);
    return count;
}
size_t NarrowTextSink::WriteWideFill(size_t count, char16_t c) {
    char b = 0;
    if (!WideToByte(c, &b)) return 0;
    return WriteFill(count, b);
}
size_t NarrowTextSink::WriteText(const char* text, size_t length) {
    target_->append(text, length);
    return length;
}
size_t NarrowTextSink::WriteWideText(const char16_t* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        // Units before the refused one are already in the target, and the count returned tells how
        // many.
        if (WriteWideChar(text[i]) != 1) return i;
    }
    return length;
}

size_t Utf16TextSink::WriteChar(char c) {
    char16_t w = 0;
    if (!ByteToWide(c, &w)) return 0;
    target_->push_back(w);
    return 1;
}
size_t Utf16TextSink::WriteWideChar(char16_t c) {
    target_->push_back(c);
    return 1;
}
size_t Utf16TextSink::WriteFill(size_t count, char c) {
    char16_t w = 0;
    if (!ByteToWide(c, &w)) return 0;
    return WriteWideFill(count, w);
}
size_t Utf16TextSink::WriteWideFill(size_t count, char16_t c) {
    target_->resize(target_->size() + count, c);
    return count;
}
size_t Utf16TextSink::WriteText(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        // One byte gives one unit. A refused byte ends the loop, and the lower count makes Out
        // clear ok.
        if (WriteChar(text[i]) != 1) return i;
    }
    return length;
}
size_t Utf16TextSink::WriteWideText(const char16_t* text, size_t length) {
    target_->append(text, length);
    return length;
}

}  // namespace oxa
