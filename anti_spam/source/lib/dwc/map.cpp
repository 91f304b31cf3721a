/*
 * Keeps text pairs in an ordered tree and turns them into the binary, XML-like and JSON-like
 * forms; only the binary form can be read back. Decode may get its bytes in pieces: the entry
 * being read waits in decode_slot_ between calls and enters the tree once both of its texts are
 * complete. The insert methods copy the texts through the map's allocator, and the copy operations
 * go through them too. The decode fields used here are inherited from Atom, so code that drops the
 * entries also has to look after the slot and the stage.
 */
#include "dwc/map.h"

#include <new>

#include "dwc/codec.h"
#include "dwc/encoding.h"

namespace dwc {

// The key and value of the entry being decoded, allocated through the map's allocator.
struct MapOF<String, String>::Pending {
    // Both texts get the map's allocator, as do the texts of the entries in the tree.
    explicit Pending(const VEXAllocator* allocator) : key(allocator), value(allocator) {}
    String key;
    String value;
};

MapOF<String, String>::MapOF(const VEXAllocator* allocator)
    : allocator_(allocator), tree_(Tree::key_compare(), Tree::allocator_type(allocator)) {}

// A half-read entry of the source is copied as well, so that the copy owns one of its own.
MapOF<String, String>::MapOF(const MapOF& other)
    : Atom(other), allocator_(other.allocator_), tree_(Tree::key_compare(), Tree::allocator_type(other.allocator_)) {
    // A Pending belongs to exactly one map. Were the source's pointer kept here, both destructors
    // would free the same block.
    decode_slot_ = nullptr;
    CopyEntries(other);
    if (other.decode_slot_ != nullptr) {
        const auto* pending = static_cast<const Pending*>(other.decode_slot_);
        void* block = VEXMalloc(allocator_, sizeof(Pending));
        if (block == nullptr) {
            tree_.clear();
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        }
        // The object is built in a raw block from the allocator, which is why DropPending runs the
        // destructor by hand and then calls VEXFree instead of using delete.
        auto* copy = new (block) Pending(allocator_);
        decode_slot_ = copy;
        copy->key = pending->key;
        copy->value = pending->value;
    }
}

// Unlike the copy constructor, this keeps the map's own allocator and does not take over a
// half-read entry: the target is left ready to decode from a new count. The self-check matters
// because the entries are cleared before they are copied.
MapOF<String, String>& MapOF<String, String>::operator=(const MapOF& other) {
    if (this != &other) {
        DropPending();
        tree_.clear();
        CopyEntries(other);
        decode_stage_ = 0;
        decode_count_ = 0;
        decode_remaining_ = 0;
    }
    return *this;
}

MapOF<String, String>::~MapOF() {
    DropPending();
}

// Expects an empty tree. A failure part way empties the tree again before the exception goes on,
// so a caller does not see half of the entries.
void MapOF<String, String>::CopyEntries(const MapOF& other) {
    for (const Entry& entry : other.tree_) {
        Entry* copied = nullptr;
        try {
            copied = FindOrInsert(entry.first, entry.second);
        } catch (...) {
            tree_.clear();
            throw;
        }
        if (copied == nullptr) {
            tree_.clear();
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        }
    }
}

// The pointer leads into a tree node, so it stays good while other entries are added or removed,
// and ends when this entry is erased or replaced or the map is cleared. The value may be changed
// through it; the key is const.
MapOF<String, String>::Entry* MapOF<String, String>::Find(const ConstTEString<char>& key) {
    auto found = tree_.find(key);
    return found == tree_.end() ? nullptr : &*found;
}

const MapOF<String, String>::Entry* MapOF<String, String>::Find(const ConstTEString<char>& key) const {
    auto found = tree_.find(key);
    return found == tree_.end() ? nullptr : &*found;
}

MapOF<String, String>::Entry* MapOF<String, String>::FindOrInsert(const ConstTEString<char>& key,
                                                                  const ConstTEString<char>& value) {
    // lower_bound gives the first entry whose key is not less than the wanted one. If the wanted
    // key is not less than that entry's key either, the two are equal. Otherwise the position
    // found is just where the new node belongs, so it serves as the hint and saves a second
    // search.
    auto found = tree_.lower_bound(key);
    if (found != tree_.end() && !tree_.key_comp()(key, found->first)) {
        return &*found;
    }
    try {
        // Piecewise construction builds both texts directly inside the node from allocator, data
        // and length, with no temporary String.
        auto placed = tree_.emplace_hint(found, std::piecewise_construct,
                                         std::forward_as_tuple(allocator_, key.Data(), key.Length()),
                                         std::forward_as_tuple(allocator_, value.Data(), value.Length()));
        return &*placed;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The old entry is destroyed before the new one is built. Key and value must therefore not point
// into the entry being replaced, and when the insertion fails the old entry is gone too.
MapOF<String, String>::Entry* MapOF<String, String>::InsertOrReplace(const ConstTEString<char>& key,
                                                                     const ConstTEString<char>& value) {
    auto found = tree_.find(key);
    if (found != tree_.end()) {
        tree_.erase(found);
    }
    return FindOrInsert(key, value);
}

bool MapOF<String, String>::Erase(const ConstTEString<char>& key) {
    auto found = tree_.find(key);
    if (found == tree_.end()) {
        return false;
    }
    tree_.erase(found);
    return true;
}

// May be called with no entry pending; nulling the slot makes a second call harmless.
void MapOF<String, String>::DropPending() {
    if (decode_slot_ != nullptr) {
        auto* pending = static_cast<Pending*>(decode_slot_);
        pending->~Pending();
        VEXFree(allocator_, pending);
        decode_slot_ = nullptr;
    }
}

void MapOF<String, String>::Clear() {
    DropPending();
    tree_.clear();
    Atom::Clear();
}

// The count written is that of entries, not of texts: a map with one entry starts with 1, followed
// by two strings. On failure the returned count covers what was written up to and including the
// failing text.
CodecResult MapOF<String, String>::Encode(Writer writer, void* context) const {
    CodecResult head = varint_write(tree_.size(), writer, context);
    if (head.status != 0) {
        return {-1, 0};
    }
    int64_t total = head.count;
    for (const Entry& entry : tree_) {
        for (const String* text : {&entry.first, &entry.second}) {
            CodecResult r = text->Encode(writer, context);
            if (r.status != 0) {
                return {-1, total + r.count};
            }
            total += r.count;
        }
    }
    return {0, total};
}

// Returns 0 when the map is complete, 1 when more bytes are needed and -1 on failure. The count
// tells how many bytes were taken; after a 1 the caller goes on with the bytes behind them. After
// a -1 the stage is left as it is, so Clear has to come before a fresh decode.
CodecResult MapOF<String, String>::Decode(const uint8_t* bytes, int64_t size) {
    int64_t used = 0;
    if (decode_stage_ == 0) {
        uint64_t count = 0;
        CodecResult head = varint_read(&count, bytes, size);
        // An unfinished count takes no bytes: the next call must bring it again from its first
        // byte. The old entries are still there at this point.
        if (head.status != 0) {
            return {head.status, 0};
        }
        if (count >= (uint64_t{1} << 63)) {
            // Twice the count would wrap and end the map at once.
            return {-1, head.count};
        }
        used = head.count;
        DropPending();
        tree_.clear();
        decode_stage_ = 1;
        decode_count_ = 0;
        // Texts are counted rather than entries, so the parity tells which one is next: even for a
        // key, odd for a value.
        decode_remaining_ = 2 * count;
    }
    while (decode_remaining_ > 0) {
        // No Pending is allocated before there is a byte for it. One that exists already goes to
        // its string's Decode even with nothing left.
        if (used >= size && decode_slot_ == nullptr) {
            return {1, used};
        }
        if (decode_slot_ == nullptr) {
            void* block = VEXMalloc(allocator_, sizeof(Pending));
            if (block == nullptr) {
                throw VEXErrorException(VEX_ERROR_NO_MEMORY);
            }
            decode_slot_ = new (block) Pending(allocator_);
        }
        auto* pending = static_cast<Pending*>(decode_slot_);
        String& item = decode_remaining_ % 2 == 0 ? pending->key : pending->value;
        CodecResult r = item.Decode(bytes + used, size - used);
        used += r.count;
        if (r.status < 0) {
            DropPending();
            return {-1, used};
        }
        if (r.status > 0) {
            return {1, used};
        }
        // With a count of 2 the remaining number starts at 4: the key takes it to 3, the value to
        // 2, and the even result means that an entry is complete.
        if (--decode_remaining_ % 2 == 0) {
            Entry* entry = InsertOrReplace(pending->key, pending->value);
            // The tree holds copies of the texts by now, so the Pending can go; the next key
            // starts with a new one.
            DropPending();
            if (entry == nullptr) {
                throw VEXErrorException(VEX_ERROR_NO_MEMORY);
            }
            ++decode_count_;
        }
    }
    // The qualified call resets the decode state alone; the map's own Clear would drop the entries
    // just read.
    Atom::Clear();
    return {0, used};
}

CodecResult MapOF<String, String>::WriteXml(Writer writer, void* context, int level, const char* name) const {
    if (name == nullptr) {
        name = TypeName();
    }
    int64_t total = write_lead_in(level, writer, context);
    total += detail::Markup("<", name, ">", writer, context);
    for (const Entry& entry : tree_) {
        total += write_closing_lead_in(level + 1, writer, context);
        total += detail::Markup("<", "item", ">", writer, context);
        for (auto [text, element] : {std::pair{&entry.first, KeyName()}, std::pair{&entry.second, ValueName()}}) {
            CodecResult r = text->WriteXml(writer, context, level + 2, element);
            total += r.count;
            if (r.status != 0) {
                return {-1, total};
            }
        }
        total += write_closing_lead_in(level + 1, writer, context);
        total += detail::Markup("</", "item", ">", writer, context);
    }
    // In an empty map the closing tag follows the opening one directly, without a line break.
    if (!tree_.empty()) {
        total += write_closing_lead_in(level, writer, context);
    }
    total += detail::Markup("</", name, ">", writer, context);
    return {0, total};
}

CodecResult MapOF<String, String>::WriteJson(Writer writer, void* context, int level, const char* name) const {
    int64_t total = write_lead_in(level, writer, context);
    if (name != nullptr && name[0] != '\0') {
        total += detail::Markup("\"", name, "\":", writer, context);
    }
    total += detail::Markup("{", nullptr, nullptr, writer, context);
    for (const Entry& entry : tree_) {
        total += write_closing_lead_in(level + 1, writer, context);
        // The line break was written just above, so key and value are asked for at level 0 and
        // without a name, which keeps the pair on one line.
        CodecResult key = entry.first.WriteJson(writer, context, 0, nullptr);
        total += key.count;
        if (key.status != 0) {
            return {-1, total};
        }
        total += detail::Markup(":", nullptr, nullptr, writer, context);
        CodecResult value = entry.second.WriteJson(writer, context, 0, nullptr);
        total += value.count;
        if (value.status != 0) {
            return {-1, total};
        }
        // The last entry gets a comma as well.
        total += detail::Markup(",", nullptr, nullptr, writer, context);
    }
    if (!tree_.empty()) {
        total += write_closing_lead_in(level, writer, context);
    }
    total += detail::Markup("}", nullptr, nullptr, writer, context);
    return {0, total};
}

CodecResult MapOF<String, String>::ReadXml(const char*, int64_t, int, const char*) {
    return {-1, 0};
}

}  // namespace dwc
