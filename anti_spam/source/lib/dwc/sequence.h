/*
 * Stores a list of values and moves it to and from its binary and text forms, with Codec<T> doing
 * the work for a single item. Items that are Atoms are built inside the array and read in place,
 * so a half-read one can wait there for more bytes. Other items are read into a local value and
 * appended only when complete. Decode relies on size() and decode_count_ to tell these situations
 * apart, so the array must not be changed between two calls of an unfinished decode.
 */
#pragma once

// dwc::SequenceOF<T>: a count, then the items. Items are stored by value in a wobl::array (room
// for 256 bytes of items inside the object, then heap storage through the sequence's allocator)
// and are appended one at a time as their bytes arrive: a declared count sizes nothing.

#include <cstdint>
#include <type_traits>

#include "dwc/codec.h"
#include "wobl/array.h"

namespace dwc {

template <typename T>
using array = wobl::array<T, wobl::detail::ResizeTraits<1>>;

// Both bases have a Clear, and the difference matters below: Items::Clear drops the items,
// Atom::Clear ends a decode, and the class's own Clear does both.
template <typename T>
class SequenceOF : public array<T>, public Atom {
    using Items = array<T>;
    using ItemCodec = Codec<T>;
    // Chooses at compile time between reading in place and reading into a local value.
    static constexpr bool kItemIsAtom = std::is_base_of_v<Atom, T>;

public:
    static constexpr const char* kTypeName = "SequenceOF";
    static constexpr bool kReadable = true;

    explicit SequenceOF(const VEXAllocator* allocator) : Items(allocator) {}
    SequenceOF(const SequenceOF&) = default;
    SequenceOF& operator=(const SequenceOF& other) {
        if (this != &other) {
            Items::operator=(other);
            Atom::operator=(other);
        }
        return *this;
    }

    CodecResult Encode(Writer writer, void* context) const override {
        CodecResult head = varint_write(static_cast<uint64_t>(this->size()), writer, context);
        if (head.status != 0) {
            return {-1, 0};
        }
        int64_t total = head.count;
        for (const T& item : *this) {
            CodecResult r = ItemCodec::Encode(item, writer, context);
            // The count returned with a failure includes what the failing item wrote.
            if (r.status != 0) {
                return {-1, total + r.count};
            }
            total += r.count;
        }
        return {0, total};
    }

    // Returns 0 when the sequence is complete, 1 when more bytes are needed and -1 on failure,
    // along with the bytes taken. After a failure the state is not reset, so Clear must come
    // before another sequence is decoded.
    CodecResult Decode(const uint8_t* bytes, int64_t size) override {
        int64_t used = 0;
        if (decode_stage_ == 0) {
            uint64_t count = 0;
            CodecResult head = varint_read(&count, bytes, size);
            // Until the count is complete nothing is taken and the old items stay; the next call
            // has to bring the count from its first byte.
            if (head.status != 0) {
                return {head.status, 0};
            }
            used = head.count;
            Items::Clear();
            decode_stage_ = 1;
            decode_count_ = 0;
            decode_remaining_ = count;
        }
        while (decode_remaining_ > 0) {
            // decode_count_ is the number of finished items, so one more in the array means that
            // the last is half read. If the bytes of a three-item sequence end inside the second
            // item, size() is 2 and the count 1, and the next call goes on with index 1.
            const bool pending = static_cast<uint64_t>(this->size()) > decode_count_;
            // A new item is not started without a byte for it, so no empty item is left at the end
            // of the array.
            if (!pending && used >= size) {
                return {1, used};
            }
            CodecResult r{0, 0};
            if constexpr (kItemIsAtom) {
                // The item is appended before it is decoded, so that its partial state outlives
                // this call. The reference is fetched anew on each pass because appending may move
                // the storage.
                T& item = pending ? (*this)[this->size() - 1] : this->EmplaceBack(this->allocator());
                r = item.Decode(bytes + used, size - used);
                used += r.count;
            } else {
                // A plain value has no place for partial state. When it is incomplete, its bytes
                // are not added to the total, and the caller must present them again together with
                // the rest.
                T item = ItemCodec::Make(nullptr);
                r = ItemCodec::Decode(item, bytes + used, size - used);
                if (r.status == 0) {
                    this->EmplaceBack(item);
                    used += r.count;
                }
            }
            if (r.status != 0) {
                return {r.status, used};
            }
            ++decode_count_;
            --decode_remaining_;
        }
        // Qualified on purpose: the class's own Clear would also drop the items just decoded.
        Atom::Clear();
        return {0, used};
    }

    CodecResult WriteXml(Writer writer, void* context, int level, const char* name) const override {
        if (name == nullptr) {
            name = TypeName();
        }
        int64_t total = write_lead_in(level, writer, context);
        total += detail::Markup("<", name, ">", writer, context);
        for (const T& item : *this) {
            CodecResult r = ItemCodec::WriteXml(item, writer, context, level + 1, ItemCodec::kItemName);
            total += r.count;
            if (r.status != 0) {
                return {-1, total};
            }
        }
        // An empty sequence closes right behind its opening tag; ReadXml counts on the same rule.
        if (this->size() > 0) {
            total += write_closing_lead_in(level, writer, context);
        }
        total += detail::Markup("</", name, ">", writer, context);
        return {0, total};
    }

    CodecResult WriteJson(Writer writer, void* context, int level, const char* name) const override {
        int64_t total = write_lead_in(level, writer, context);
        if (name != nullptr && name[0] != '\0') {
            total += detail::Markup("\"", name, "\":", writer, context);
        }
        total += detail::Markup("{", nullptr, nullptr, writer, context);
        for (const T& item : *this) {
            total += write_closing_lead_in(level + 1, writer, context);
            CodecResult r =
                ItemCodec::WriteJson(item, writer, context, 0, ItemCodec::kJsonItemNamed ? ItemCodec::kItemName : nullptr);
            total += r.count;
            if (r.status != 0) {
                return {-1, total};
            }
            // Each item is followed by a comma, the last one too.
            total += detail::Markup(",", nullptr, nullptr, writer, context);
        }
        if (this->size() > 0) {
            total += write_closing_lead_in(level, writer, context);
        }
        total += detail::Markup("}", nullptr, nullptr, writer, context);
        return {0, total};
    }

    // Items up to the element's own closing tag, each at level + 1 under the item name. An item
    // that fails fails the sequence; one that is incomplete stops it with incomplete.
    virtual CodecResult ReadXml(const char* text, int64_t size, int level, const char* name) {
        // Needs the complete element in one piece: no position is kept between calls, and results
        // other than 0 come with a count of 0.
        int64_t position = 0;
        if (text == nullptr || !detail::SkipLeadIn(&position, size, level)) {
            return {1, 0};
        }
        const char* tag = nullptr;
        int64_t tag_length = 0;
        CodecResult open =
            detail::ReadOpenTag(text, size, position, name != nullptr ? name : TypeName(), &tag, &tag_length);
        if (open.status != 0) {
            return {open.status, 0};
        }
        position += open.count;
        // The closing tag is located first because it bounds the loop below. The old items are
        // dropped only once it has been found.
        const int64_t close = detail::FindClosingTag(text, size, position, tag, tag_length);
        if (close < 0) {
            return {1, 0};
        }
        Items::Clear();
        const int64_t closing_lead_in = xml_indent_width(level);
        // What remains before the closing tag is at least its lead-in. With a lead-in of 5 and the
        // tag at 105, position 100 ends the loop, while 99 would still read an item.
        while (position + closing_lead_in < close) {
            // Reached only if there is an item to read, so an empty element is accepted even for
            // item types without a text reader.
            if constexpr (!ItemCodec::kReadable) {
                return {-1, 0};
            }
            CodecResult r{0, 0};
            if constexpr (kItemIsAtom) {
                T& item = this->EmplaceBack(this->allocator());
                r = item.ReadXml(text + position, size - position, level + 1, ItemCodec::kItemName);
            } else {
                T item = ItemCodec::Make(nullptr);
                r = ItemCodec::ReadXml(item, text + position, size - position, level + 1, ItemCodec::kItemName);
                if (r.status == 0) {
                    this->EmplaceBack(item);
                }
            }
            // Items read so far stay in the array; the next ReadXml that finds its closing tag
            // drops them.
            if (r.status != 0) {
                return {r.status, 0};
            }
            // An item that takes no bytes would leave the position unchanged and keep the loop
            // running forever.
            if (r.count == 0) {
                return {-1, 0};
            }
            position += r.count;
        }
        // The closing tag has a lead-in only when there are items, matching WriteXml.
        if (this->size() > 0 && !detail::SkipLeadIn(&position, size, level)) {
            return {1, 0};
        }
        CodecResult end = detail::ReadAnyTag(text, size, position);
        if (end.status != 0) {
            return {end.status, 0};
        }
        return {0, position + end.count};
    }

    // Drops the items: the storage returns to the room inside the object.
    void Clear() override {
        // The two go together: with the items gone but the decode state kept, decode_count_ would
        // no longer fit size().
        Items::Clear();
        Atom::Clear();
    }

    const char* TypeName() const override { return kTypeName; }

    // Equal means the same number of items with equal values in the same order; an unfinished
    // decode is not considered.
    friend bool operator==(const SequenceOF& a, const SequenceOF& b) {
        if (a.size() != b.size()) {
            return false;
        }
        for (int64_t i = 0; i < a.size(); ++i) {
            if (!(a.data()[i] == b.data()[i])) {
                return false;
            }
        }
        return true;
    }
};

}  // namespace dwc
