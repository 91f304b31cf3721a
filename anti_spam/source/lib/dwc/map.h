#pragma once

// dwc::MapOF<dwc::String, dwc::String>: text keys with one text value each, in the key order of
// TEString::Less. Binary form: the entry count, then key and value of each entry in key order.
// A decode appends entries one at a time as their bytes arrive (a later entry with the key of an
// earlier one replaces it); a declared count sizes nothing, and a count whose doubled number of
// items would not fit 64 bits fails. Maps are never read from the text form.

#include <cstdint>
#include <map>
#include <tuple>
#include <utility>

#include "DIdavo/VexStdAllocator.h"
#include "dwc/string_atom.h"

namespace dwc {

template <typename K, typename V>
class MapOF;

template <>
class MapOF<String, String> : public Atom {
    // Node allocation reports failure as std::bad_alloc, so that it is told apart from a text
    // copy's VEXErrorException.
    using Tree = std::map<String, String, TEString<char>::Less,
                          VexStdAllocator<std::pair<const String, String>, ThrowBadAlloc>>;

public:
    using Entry = Tree::value_type;
    using const_iterator = Tree::const_iterator;

    static constexpr const char* kTypeName = "MapOF";
    static constexpr bool kReadable = false;

    explicit MapOF(const VEXAllocator* allocator);
    // Takes the source's allocator; throws VEXErrorException 3, leaving nothing copied, when a
    // node cannot be had.
    MapOF(const MapOF& other);
    MapOF& operator=(const MapOF& other);
    ~MapOF() override;

    // The entry whose key equals the text, or null.
    Entry* Find(const ConstTEString<char>& key);
    const Entry* Find(const ConstTEString<char>& key) const;
    // An entry present is returned unchanged; otherwise key and value are copied into a new
    // entry. Null, the map unchanged, when the node cannot be had; a text copy that fails throws
    // VEXErrorException.
    Entry* FindOrInsert(const ConstTEString<char>& key, const ConstTEString<char>& value);
    // The entry ends up holding the value.
    Entry* InsertOrReplace(const ConstTEString<char>& key, const ConstTEString<char>& value);
    // False when there was no such key.
    bool Erase(const ConstTEString<char>& key);

    int64_t size() const { return static_cast<int64_t>(tree_.size()); }
    bool empty() const { return tree_.empty(); }
    const_iterator begin() const { return tree_.begin(); }
    const_iterator end() const { return tree_.end(); }
    const VEXAllocator* GetAllocator() const { return allocator_; }

    CodecResult Encode(Writer writer, void* context) const override;
    CodecResult Decode(const uint8_t* bytes, int64_t size) override;
    CodecResult WriteXml(Writer writer, void* context, int level, const char* name) const override;
    CodecResult WriteJson(Writer writer, void* context, int level, const char* name) const override;
    // Drops the entries.
    void Clear() override;
    const char* TypeName() const override { return kTypeName; }
    // Always failed.
    virtual CodecResult ReadXml(const char* text, int64_t size, int level, const char* name);
    virtual const char* KeyName() const { return "key"; }
    virtual const char* ValueName() const { return "value"; }

    friend bool operator==(const MapOF& a, const MapOF& b) {
        return a.tree_.size() == b.tree_.size() && std::equal(a.tree_.begin(), a.tree_.end(), b.tree_.begin());
    }

private:
    struct Pending;
    void DropPending();
    void CopyEntries(const MapOF& other);

    const VEXAllocator* allocator_;
    Tree tree_;
};

using StringMap = MapOF<String, String>;

}  // namespace dwc
