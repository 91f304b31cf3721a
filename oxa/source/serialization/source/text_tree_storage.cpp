/*
 * Presents a text tree as nested storages that can be read, changed and flushed. A root storage
 * owns the tree, either parsed from text or empty, while child storages refer to slots in it and
 * keep the root alive. A slot may be null until the first child is written, whose name then
 * decides between array and object. Changes set a flag on the root, and Flush writes the whole
 * tree to the bound stream or string. Most entry points turn exceptions into result codes.
 */
#include "oxa/serialization/text_tree_storage.h"

#include <cstring>
#include <exception>
#include <new>

#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/factory.h"
#include "oxa/rtl/object_impl.h"
#include "oxa/rtl/service_strategy.h"
#include "oxa/serialization/text_values.h"

namespace oxa {
namespace {

using AllocatorAndLocator = CompositeServiceStrategy<ServiceStrategyAdapter<AllocatorProvider>,
                                                     ServiceStrategyAdapter<ServiceLocatorProvider>>;

// IIO::Write reports its count as int32_t, so a piece must stay below 2^31; this is 2^28.
constexpr uint32_t kMaxFlushPiece = 0x10000000;

TextTreeName NameOf(const char* name) { return {name, name + std::strlen(name)}; }

// An array has to start at index 0, so a first name such as 0 or 0000 asks for one, while 1 or an
// empty name does not.
bool AllZeros(const char* name) {
    if (!*name) return false;
    for (; *name; ++name) {
        if (*name != '0') return false;
    }
    return true;
}

// A null buffer asks for the size with the terminator, but success returns the length without it:
// for abc first 4, then 3. A buffer that is too small also gets the needed size and stays
// unwritten.
result_t CopyName(const char* name, size_t length, char* buffer, uint32_t* len) {
    if (!len) return result::InvalidArgument;
    if (!buffer) {
        *len = static_cast<uint32_t>(length + 1);
        return result::NoError;
    }
    if (*len < length + 1) {
        *len = static_cast<uint32_t>(length + 1);
        return result::BufferTooSmall;
    }
    std::memcpy(buffer, name, length);
    buffer[length] = 0;
    *len = static_cast<uint32_t>(length);
    return result::NoError;
}

class TextTreeStorage;

// What the root and its child storages share: every slot works on the tree slot of this node.
class TextTreeStorageNode : public ObjectRootEx<AllocatorAndLocator>, public IStorage {
public:
    using Interfaces = oxa::Interfaces<IStorage>;

    TextTreeStorageNode(IServiceLocator* locator, TextTreeStorage* tree, TextTreeNode** slot, const char* name,
                        size_t name_length)
        : ObjectRootEx(locator), tree_(tree), slot_(slot), name_(name, name_length, GetAllocator()) {}

    result_t CreateNode(const char* name, IStorage** out) override;
    result_t DeleteNode(const char* name) override;
    result_t OpenNode(const char* name, IStorage** out) override;
    result_t GetName(char* buffer, uint32_t* length) override {
        return CopyName(name_.data(), name_.size(), buffer, length);
    }
    result_t GetNodeCount(uint32_t* count) override { return Count(true, count); }
    result_t GetNodeName(uint32_t index, char* buffer, uint32_t* length) override {
        return ChildName(index, true, buffer, length);
    }
    result_t OpenNodeByIndex(uint32_t index, IStorage** out) override;
    result_t GetValueCount(uint32_t* count) override { return Count(false, count); }
    result_t GetValueName(uint32_t index, char* buffer, uint32_t* length) override {
        return ChildName(index, false, buffer, length);
    }
    result_t WriteValue(const char* name, const Value* value, IValueTextConverter* converter) override;
    result_t ReadValue(const char* name, Value* value, IValueTextConverter* converter) override;
    result_t ReadValueByIndex(uint32_t index, Value* value, IValueTextConverter* converter) override;

protected:
    // This node's container, made from the first child's name when the slot is still null.
    result_t Container(const char* name, TextTreeNode** container);
    result_t Count(bool want_nodes, uint32_t* count);
    result_t ChildName(uint32_t index, bool want_nodes, char* buffer, uint32_t* length);
    result_t HandOutChild(TextTreeNode** slot, const char* name, size_t length, IStorage** out);
    result_t ReadText(TextTreeNode** slot, Value* value, IValueTextConverter* converter);
    void Touch();

    // Not counted, since the root passes itself here and would otherwise keep itself alive.
    // Children hold a counted reference of their own.
    TextTreeStorage* tree_;
    // Points at root_node_ or at the child field of an entry in the parent container, so it is
    // valid only while that entry exists. A slot is kept instead of a node because the node may
    // not have been made yet.
    TextTreeNode** slot_;
    string_t name_;
};

class TextTreeStorage : public TextTreeStorageNode {
public:
    // root_node_ is not initialised when its address goes to the base class. That works because
    // the base constructor stores the pointer without reading through it.
    explicit TextTreeStorage(IServiceLocator* locator) : TextTreeStorageNode(locator, this, &root_node_, "", 0) {}
    ~TextTreeStorage() {
        // Has to come before the delete, as Flush walks the tree. Its result is dropped here, so a
        // caller who needs it must flush before letting go.
        if (auto_flush_ && modified_) Flush();
        delete root_node_;
    }

    result_t Flush() override;

    void Bind(IIO* io) { io_.Reset(io); }
    // The string is borrowed and must live until the last Flush.
    void BindText(string_t* target) { text_target_ = target; }
    void SetLayout(const TextTreeLayout* layout) { layout_ = layout ? *layout : TextTreeLayout(); }
    void set_auto_flush(bool on) { auto_flush_ = on; }
    void set_modified() { modified_ = true; }
    const TextTreeLayout& layout() const { return layout_; }

    // Parses the source into the root node; the root must be a container.
    result_t Load(TextSource* source) {
        // Meant for a storage without a tree, since ParseTextTree sets the slot to null first. A
        // partial tree from a failed parse stays in root_node_ and is freed by the destructor.
        const result_t rc = ParseTextTree(source, &root_node_, GetAllocator());
        if (Failed(rc)) return rc;
        // The text null parses without error but leaves no node, so it is refused along with a
        // single value.
        if (!root_node_ || root_node_->AsValue()) return result::Unexpected;
        return result::NoError;
    }

private:
    TextTreeNode* root_node_ = nullptr;
    RefPtr<IIO> io_;
    string_t* text_target_ = nullptr;
    TextTreeLayout layout_;
    bool auto_flush_ = false;
    // Cleared only by a successful Flush, so after a failed one the destructor tries again if
    // auto_flush_ is set.
    bool modified_ = false;
};

// A child keeps its root, and so the tree, alive.
class TextTreeChildStorage : public TextTreeStorageNode {
public:
    TextTreeChildStorage(IServiceLocator* locator, TextTreeStorage* tree, TextTreeNode** slot, const char* name,
                         size_t name_length)
        : TextTreeStorageNode(locator, tree, slot, name, name_length), keep_root_(tree) {}

    // Writes the whole document, not just the part below this child.
    result_t Flush() override { return tree_->Flush(); }

private:
    RefPtr<IStorage> keep_root_;
};

void TextTreeStorageNode::Touch() { tree_->set_modified(); }

result_t TextTreeStorageNode::Container(const char* name, TextTreeNode** container) {
    // The kind is settled once: after a first child named 0 the slot holds an array, and a later
    // name such as size gets InvalidArgument from AddChild.
    if (!*slot_) {
        if (!*name) return result::InvalidArgument;
        if (AllZeros(name)) {
            *slot_ = MakeTextTreeArray(GetAllocator());
        } else {
            *slot_ = MakeTextTreeObject(GetAllocator());
        }
    }
    *container = *slot_;
    return result::NoError;
}

result_t TextTreeStorageNode::HandOutChild(TextTreeNode** slot, const char* name, size_t length, IStorage** out) {
    // The reference the object starts with goes to the caller. The name is copied, so it may point
    // into a temporary buffer.
    auto* child = new Object<TextTreeChildStorage>(GetServiceLocator(), tree_, slot, name, length);
    *out = child;
    return result::NoError;
}

result_t TextTreeStorageNode::CreateNode(const char* name, IStorage** out) {
    try {
        if (!name || !out) return result::InvalidArgument;
        Touch();
        TextTreeNode* container = nullptr;
        result_t rc = Container(name, &container);
        if (Failed(rc)) return rc;
        TextTreeNode** slot = nullptr;
        // The new entry has a null child. Until something is written through the returned storage
        // it is flushed as null, yet it already counts as a node.
        rc = container->AddChild(NameOf(name), &slot);
        if (Failed(rc)) return rc;
        return HandOutChild(slot, name, std::strlen(name), out);
    } catch (...) {
        return ExceptionToResultCode();
    }
}

result_t TextTreeStorageNode::DeleteNode(const char* name) {
    try {
        if (!name) return result::InvalidArgument;
        Touch();
        if (!*slot_) return result::NotFound;
        return (*slot_)->RemoveChild(NameOf(name));
    } catch (...) {
        return ExceptionToResultCode();
    }
}

result_t TextTreeStorageNode::OpenNode(const char* name, IStorage** out) {
    try {
        if (!name || !out) return result::InvalidArgument;
        *out = nullptr;
        if (!*slot_) return result::NotFound;
        TextTreeNode** slot = nullptr;
        const result_t rc = (*slot_)->FindChild(NameOf(name), &slot);
        if (Failed(rc)) return rc;
        // An array reports an index past its end with False and a null slot, hence the first test.
        // A null node is allowed and opens as an empty storage; a value is not.
        if (!slot || (*slot && (*slot)->AsValue())) return result::NotFound;
        return HandOutChild(slot, name, std::strlen(name), out);
    } catch (...) {
        return ExceptionToResultCode();
    }
}

result_t TextTreeStorageNode::Count(bool want_nodes, uint32_t* count) {
    if (!count) return result::InvalidArgument;
    int32_t n = 0;
    // A slot that is still null has no children, so the count is 0 and not an error.
    if (*slot_) {
        const result_t rc = (*slot_)->CountChildren(want_nodes, &n);
        if (Failed(rc)) return rc;
    }
    *count = static_cast<uint32_t>(n);
    return result::NoError;
}

result_t TextTreeStorageNode::ChildName(uint32_t index, bool want_nodes, char* buffer, uint32_t* length) {
    try {
        if (!*slot_) return result::NotFound;
        string_t name_buffer(GetAllocator());
        TextTreeName name{};
        TextTreeNode** slot = nullptr;
        const result_t rc = (*slot_)->GetChild(index, want_nodes, &name_buffer, &name, &slot);
        if (Failed(rc)) return rc;
        // For arrays the name lies in name_buffer, so it has to be copied out before that goes out
        // of scope.
        return CopyName(name.begin, static_cast<size_t>(name.end - name.begin), buffer, length);
    } catch (...) {
        return ExceptionToResultCode();
    }
}

result_t TextTreeStorageNode::OpenNodeByIndex(uint32_t index, IStorage** out) {
    try {
        if (!out) return result::InvalidArgument;
        *out = nullptr;
        if (!*slot_) return result::NotFound;
        string_t name_buffer(GetAllocator());
        TextTreeName name{};
        TextTreeNode** slot = nullptr;
        const result_t rc = (*slot_)->GetChild(index, true, &name_buffer, &name, &slot);
        if (Failed(rc)) return rc;
        return HandOutChild(slot, name.begin, static_cast<size_t>(name.end - name.begin), out);
    } catch (...) {
        return ExceptionToResultCode();
    }
}

result_t TextTreeStorageNode::WriteValue(const char* name, const Value* value, IValueTextConverter* converter) {
    // Declared outside the try block so that the handler can delete a node that has not reached
    // the tree.
    TextTreeValue* node = nullptr;
    try {
        if (!name || !value) return result::InvalidArgument;
        Touch();
        // Left before Container runs, so writing nothing but unique_id does not create a
        // container. The storage still counts as modified.
        if (tree_->layout().omit_unique_id && std::strcmp(name, "unique_id") == 0) return result::NoError;
        TextTreeNode* container = nullptr;
        result_t rc = Container(name, &container);
        if (Failed(rc)) return rc;
        try {
            node = MakeTextTreeValue(GetAllocator());
        } catch (const std::bad_alloc&) {
            return result::OutOfMemory;
        }
        if (converter) {
            node->quoted = true;
            // Offers the converter the space the string already has. If that is 15 and 20 are
            // needed, the first call reports 20, the string grows and the second call fills it.
            node->text.resize(node->text.capacity());
            uint32_t length = static_cast<uint32_t>(node->text.size());
            rc = converter->ToText(value, node->text.data(), &length);
            if (rc == result::BufferTooSmall) {
                node->text.resize(length);
                rc = converter->ToText(value, node->text.data(), &length);
            }
            // Taking the smaller number means that this can only shorten the text, whatever length
            // the converter reports.
            if (Succeeded(rc)) node->text.resize(length < node->text.size() ? length : node->text.size());
        } else {
            rc = ValueToText(*value, node->text, node->quoted);
        }
        // The entry is added only once the text is ready, so a failed conversion leaves no null
        // entry behind. Up to the assignment to the slot the node belongs to this method and is
        // deleted on failure.
        if (Failed(rc)) {
            delete node;
            return rc;
        }
        TextTreeNode** slot = nullptr;
        rc = container->AddChild(NameOf(name), &slot);
        if (Failed(rc)) {
            delete node;
            return rc;
        }
        *slot = node;
        return result::NoError;
    } catch (...) {
        delete node;
        return ExceptionToResultCode();
    }
}

result_t TextTreeStorageNode::ReadText(TextTreeNode** slot, Value* value, IValueTextConverter* converter) {
    // Covers three cases with one answer: no such child, a null child, and a child that is a
    // container.
    TextTreeValue* text = slot && *slot ? (*slot)->AsValue() : nullptr;
    if (!text) return result::NotFound;
    // A converter sees only the text. The standard conversion also learns whether it was quoted
    // and can tell 12 from "12".
    if (converter) return converter->FromText(text->text.data(), static_cast<uint32_t>(text->text.size()), value);
    return TextToValue(text->text.data(), text->text.size(), text->quoted, *value);
}

result_t TextTreeStorageNode::ReadValue(const char* name, Value* value, IValueTextConverter* converter) {
    try {
        if (!name || !value) return result::InvalidArgument;
        if (!*slot_) return result::NotFound;
        TextTreeNode** slot = nullptr;
        // Failures of the lookup come back as NotFound, even the InvalidArgument an array gives
        // for a name without digits.
        if (Failed((*slot_)->FindChild(NameOf(name), &slot))) return result::NotFound;
        return ReadText(slot, value, converter);
    } catch (...) {
        return ExceptionToResultCode();
    }
}

result_t TextTreeStorageNode::ReadValueByIndex(uint32_t index, Value* value, IValueTextConverter* converter) {
    try {
        if (!value) return result::InvalidArgument;
        if (!*slot_) return result::NotFound;
        string_t name_buffer(GetAllocator());
        TextTreeName name{};
        TextTreeNode** slot = nullptr;
        // The index counts values alone, in step with GetValueCount and GetValueName.
        if (Failed((*slot_)->GetChild(index, false, &name_buffer, &name, &slot))) return result::NotFound;
        return ReadText(slot, value, converter);
    } catch (...) {
        return ExceptionToResultCode();
    }
}

result_t TextTreeStorage::Flush() {
    try {
        if (!io_ && !text_target_) return result::InvalidState;
        TextTreeNode* print = root_node_;
        TextTreeObject* empty = nullptr;
        // An empty storage is printed through a temporary object that is not stored in root_node_,
        // so the first child can still turn the root into an array.
        if (!print) print = empty = MakeTextTreeObject(GetAllocator());
        string_t text(GetAllocator());
        NarrowTextSink sink(&text);
        // The text is built in memory first, so a tree that cannot be written leaves the stream or
        // string as it was.
        const result_t written = print->Write(&sink, false, 0, &layout_);
        delete empty;
        if (Failed(written)) return written;
        if (text_target_) {
            text_target_->swap(text);
            modified_ = false;
            return result::NoError;
        }
        // Emptying the stream first keeps the tail of a longer old text from remaining. The
        // position has to be reset too, because loading has moved it.
        result_t rc = io_->SetSize(0);
        if (Succeeded(rc)) rc = io_->Seek(0, 0, nullptr);
        if (Failed(rc)) return rc;
        for (size_t at = 0; at < text.size();) {
            // A text of 0x18000000 bytes goes out as 0x10000000 and then 0x08000000.
            const uint32_t piece = static_cast<uint32_t>(text.size() - at < kMaxFlushPiece ? text.size() - at
                                                                                         : kMaxFlushPiece);
            int32_t done = 0;
            rc = io_->Write(text.data() + at, piece, &done);
            if (Failed(rc)) return rc;
            // A short write is an error and is not continued, so at can move on by the full piece.
            if (static_cast<uint32_t>(done) != piece) return result::OutOfMemory;
            at += piece;
        }
        rc = io_->Flush();
        if (Failed(rc)) return rc;
        modified_ = false;
        return result::NoError;
    } catch (...) {
        return ExceptionToResultCode();
    }
}

class TextTreeStorageFactory : public ObjectRootEx<FullServiceStrategy>,
                               public ITextTreeStorageFactory,
                               public ITextTreeStorageFactoryEx {
public:
    using Interfaces = oxa::Interfaces<ITextTreeStorageFactory, ITextTreeStorageFactoryEx>;
    explicit TextTreeStorageFactory(IServiceLocator* locator) : ObjectRootEx(locator) {}

    result_t CreateStorage(IIO* io, const TextTreeLayout* layout, IStorage** out) override {
        return CreateStorageEx(io, layout, false, out);
    }
    result_t OpenStorage(IIO* io, bool read_only, const TextTreeLayout* layout, IStorage** out) override {
        return OpenStorageEx(io, read_only, layout, false, out);
    }
    result_t CreateStorageEx(IIO* io, const TextTreeLayout* layout, bool auto_flush, IStorage** out) override {
        if (!io || !out) return result::InvalidArgument;
        try {
            // The smart pointer frees the storage on an early return or exception, and Detach then
            // passes the reference to the caller.
            RefPtr<TextTreeStorage> storage =
                RefPtr<TextTreeStorage>::Adopt(new Object<TextTreeStorage>(GetServiceLocator()));
            storage->SetLayout(layout);
            storage->Bind(io);
            storage->set_auto_flush(auto_flush);
            // Modified from the start, so with auto flush even a storage that is never written to
            // leaves an empty object in the stream.
            storage->set_modified();
            *out = storage.Detach();
            return result::NoError;
        } catch (...) {
            return ExceptionToResultCode();
        }
    }
    result_t OpenStorageEx(IIO* io, bool read_only, const TextTreeLayout* layout, bool auto_flush,
                           IStorage** out) override {
        if (!io || !out) return result::InvalidArgument;
        try {
            RefPtr<TextTreeStorage> storage =
                RefPtr<TextTreeStorage>::Adopt(new Object<TextTreeStorage>(GetServiceLocator()));
            storage->SetLayout(layout);
            StreamTextSource source(io);
            // The tree is complete after this call, so neither the source nor, for reading, the
            // stream is needed any longer.
            const result_t rc = storage->Load(&source);
            if (Failed(rc)) return rc;
            // A read-only storage has nothing to write to: its tree can be changed in memory, but
            // Flush returns InvalidState.
            if (!read_only) {
                storage->Bind(io);
                storage->set_auto_flush(auto_flush);
            }
            *out = storage.Detach();
            return result::NoError;
        } catch (...) {
            return ExceptionToResultCode();
        }
    }
};

}  // namespace

result_t CreateTextTreeStorageFactory(IServiceLocator* locator, iid_t id, void** out) {
    return CreateLocatorObject<TextTreeStorageFactory>(locator, id, out);
}

result_t LoadTextTreeStorage(IServiceLocator* locator, const char* begin, const char* end, string_t* target,
                             IStorage** out) {
    try {
        RefPtr<TextTreeStorage> storage = RefPtr<TextTreeStorage>::Adopt(new Object<TextTreeStorage>(locator));
        MemoryTextSource source(begin, end);
        result_t rc = storage->Load(&source);
        if (Failed(rc)) return rc;
        // The parser has skipped trailing blanks, so a position before the end means further text:
        // {} followed by a blank loads, {} followed by x does not.
        if (source.current() != source.end()) return result::InvalidArgument;
        // Auto flush stays off here, so the target changes only when Flush is called. With a null
        // target Flush returns InvalidState.
        storage->BindText(target);
        *out = storage.Detach();
        return result::NoError;
    } catch (...) {
        return ExceptionToResultCode();
    }
}

}  // namespace oxa
