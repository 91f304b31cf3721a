/*
 * Keeps keys of fixed-size elements in a tree and finds a stored key within an edit-distance limit
 * of a given one. Nodes chained from the root are buckets, one per key length, and below each lies
 * a prefix tree whose leaves carry the numbers that Insert returns. Search goes through the
 * buckets of similar length and lets Walk explore each one, reading nodes from memory or from a
 * serialized image through the same NodeView. After Deserialize the tree works on the caller's
 * bytes and accepts no inserts. The functions at the end copy and encode keys and turn results
 * into text.
 */
#include "IVHTrieTree.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "DIdavo/VEXError.h"
#include "DIdavo/VexMemory.h"
#include "DIdavo/VexStdAllocator.h"
#include "DIdavo/vex_log.h"

namespace ivh {
namespace {

constexpr int kMissingNode = 1;
constexpr int kNoMemory = VEX_ERROR_NO_MEMORY;
constexpr int kCorrupted = VEX_ERROR_IVH;

// Builds the value from single bytes, highest first, so it reads little-endian fields on any host
// and at any alignment; label lengths leave the offsets behind them unaligned.
int64_t Read64(const uint8_t* at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | at[i];
    return static_cast<int64_t>(v);
}

uint32_t Read32(const uint8_t* at) {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// One node as a search sees it, from memory or decoded from the image; end is the offset just
// past its own record, and every offset it leads to must lie at or beyond it.
struct NodeView {
    int32_t depth = 0;
    int32_t number = 0;
    const uint8_t* label = nullptr;
    uint32_t label_length = 0;
    const BaseTrieNode* child = nullptr;
    int64_t child_offset = -1;
    const BaseTrieNode* next = nullptr;
    int64_t next_offset = -1;
    int64_t end = 0;
    // A link is a pointer, an image offset or, with null and -1, absent. Child and Next prefer the
    // pointer.
    bool HasChild() const { return child != nullptr || child_offset != -1; }
    bool HasNext() const { return next != nullptr || next_offset != -1; }
};

class Image {
public:
    Image(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}

    static void FromMemory(const BaseTrieNode* node, NodeView* view) {
        view->depth = node->m_depth;
        view->number = node->m_number;
        view->label = node->label();
        view->label_length = node->label_length();
        view->child = node->m_child;
        view->child_offset = node->m_child_offset;
        view->next = node->m_next;
        view->next_offset = node->m_next_offset;
        // A node in memory has no place in the image, so offsets it leads to get no lower bound
        // beyond zero.
        view->end = 0;
    }

    // Decodes the record at offset, or returns false when it starts too early or does not fit.
    // After depth, number and label length the label starts at 12, followed by the two offsets: a
    // 3-byte label puts them at 15 and 23.
    bool At(int64_t offset, int64_t not_before, NodeView* view) const {
        if (bytes_ == nullptr || offset < not_before || offset < 0 || static_cast<uint64_t>(offset) > size_ ||
            size_ - static_cast<uint64_t>(offset) < kNodeRecordFixedBytes)
            return false;
        const uint8_t* record = bytes_ + offset;
        const uint32_t length = Read32(record + 8);
        // The line above proved that the fixed part fits, so this subtraction cannot wrap.
        if (length > size_ - static_cast<uint64_t>(offset) - kNodeRecordFixedBytes)
            return false;
        view->depth = static_cast<int32_t>(Read32(record));
        view->number = static_cast<int32_t>(Read32(record + 4));
        view->label_length = length;
        // The label is not copied; it points into the image, which must stay in place during the
        // search.
        view->label = record + 12;
        view->child = view->next = nullptr;
        view->child_offset = Read64(record + 12 + length);
        view->next_offset = Read64(record + 20 + length);
        view->end = offset + static_cast<int64_t>(kNodeRecordFixedBytes + length);
        return true;
    }

    bool Child(const NodeView& node, NodeView* view) const {
        if (node.child != nullptr) {
            FromMemory(node.child, view);
            return true;
        }
        // Passing node.end forces image links forward, so a chain of offsets cannot lead back to a
        // node already passed and a search cannot loop.
        return At(node.child_offset, node.end, view);
    }

    bool Next(const NodeView& node, NodeView* view) const {
        if (node.next != nullptr) {
            FromMemory(node.next, view);
            return true;
        }
        return At(node.next_offset, node.end, view);
    }

private:
    const uint8_t* bytes_;
    size_t size_;
};

}  // namespace

// One search below one bucket: a stack of band rows, one per level of the path, so a child
// starts from its parent's row and a failed child needs no restoring copy.
template <class T>
struct IVHTrieTree<T>::Walk {
    using Element = TrieElement<T>;
    template <class U>
    using Vector = std::vector<U, VexStdAllocator<U>>;

    struct Frame {
        NodeView next;  // the child to try next
        bool has_next;
        uint64_t consumed;  // key elements on the path down to this level
    };

    Walk(const VEXAllocator* allocator, const Image& image, const uint8_t* key, int64_t a, int64_t e)
        : image(image), key(key), a(a), e(e), rows(VexStdAllocator<int32_t>(allocator)),
          frames(VexStdAllocator<Frame>(allocator)) {}

    // Applies one label to a row; false when nothing below can be within e any more.
    bool Apply(int32_t* row, const NodeView& node, int64_t d, int64_t n) const {
        const uint64_t count = node.label_length / Element::kBytes;
        for (uint64_t i = 0; i < count; ++i) {
            // Zero-based position of the element in the stored key; depth counts from 1 for the
            // first element below a bucket.
            const int64_t p = int64_t{node.depth} - 1 + static_cast<int64_t>(i);
            const int64_t first = p + std::min<int64_t>(d, 0) - e;
            const uint8_t* element = node.label + i * Element::kBytes;
            for (int64_t k = 0; k < n; ++k) {
                const int64_t j = first + k;
                // Cells outside the key have no element to compare. Adding 1 gives the cell for an
                // empty key prefix its right value, the number of stored elements so far.
                if (j < 0 || j >= a) {
                    row[k] += 1;
                } else if (!Element::Same(key + j * Element::kBytes, element)) {
                    // On a mismatch, row[k] still holds the diagonal value of the previous round
                    // (replace), row[k - 1] is already new, and row[k + 1] is still old. The loop
                    // must therefore run upwards.
                    int32_t least = row[k];
                    if (k > 0)
                        least = std::min(least, row[k - 1]);
                    if (k < n - 1)
                        least = std::min(least, row[k + 1]);
                    row[k] = least + 1;
                }
            }
            // This cell lies on the diagonal that ends at both full lengths. Values along a
            // diagonal do not fall, so once it exceeds e no deeper node can bring it back.
            if (row[e + std::max<int64_t>(d, 0)] > e)
                return false;
        }
        return true;
    }

    // 0 with *result, or an error code.
    int Run(const NodeView& bucket, int64_t g, int32_t* result) {
        *result = -1;
        const int64_t d = a - g;
        // The band spans the length difference plus e on both sides. For a = 4, g = 3, e = 1 it
        // has 4 cells, s is -1 and the first row is 0, 0, 1, 2; the final cell is at index 2 and
        // already counts the one extra element.
        const int64_t n = 2 * e + (d < 0 ? -d : d) + 1;
        const int64_t s = d < 0 ? d - e : -e;
        rows.resize(static_cast<size_t>(n));
        for (int64_t k = 0; k < n; ++k)
            rows[k] = static_cast<int32_t>(std::max<int64_t>(s + k, 0));
        frames.clear();
        Frame top{};
        top.has_next = bucket.HasChild();
        if (top.has_next && !image.Child(bucket, &top.next))
            return kCorrupted;
        frames.push_back(top);
        while (!frames.empty()) {
            const size_t level = frames.size() - 1;
            if (!frames[level].has_next) {
                frames.pop_back();
                continue;
            }
            const NodeView node = frames[level].next;
            // Moves the frame on to the sibling before this node is tried, so returning to the
            // level simply continues there. The node was copied first because its slot is
            // overwritten.
            frames[level].has_next = node.HasNext();
            if (frames[level].has_next && !image.Next(node, &frames[level].next))
                return kCorrupted;
            // Below a bucket every node carries part of the key, and no path is longer than it.
            const uint64_t count = node.label_length / Element::kBytes;
            // The accepted count keeps consumed at or below g, so the subtraction cannot wrap. A
            // depth below 1 marks a bucket, which has no place here.
            if (node.depth < 1 || count == 0 || node.label_length % Element::kBytes != 0 ||
                count > static_cast<uint64_t>(g) - frames[level].consumed)
                return kCorrupted;
            rows.resize(static_cast<size_t>(n) * (level + 2));
            // Taken after the resize, which may move the rows. The parent's row sits just before
            // it and stays unchanged for the siblings still to come.
            int32_t* row = rows.data() + n * static_cast<int64_t>(level + 1);
            memcpy(row, row - n, static_cast<size_t>(n) * sizeof(int32_t));
            if (!Apply(row, node, d, n))
                continue;
            // Apply has just confirmed the limit, so the first leaf reached is the answer; it need
            // not be the closest key.
            if (!node.HasChild()) {
                *result = node.number;
                return 0;
            }
            Frame below{};
            below.has_next = true;
            below.consumed = frames[level].consumed + count;
            if (!image.Child(node, &below.next))
                return kCorrupted;
            frames.push_back(below);
        }
        return 0;
    }

    const Image& image;
    const uint8_t* key;
    int64_t a;
    int64_t e;
    Vector<int32_t> rows;
    Vector<Frame> frames;
};

template <class T>
IVHTrieTree<T>::IVHTrieTree(const VEXAllocator* allocator, uint32_t section_id, bool use_cache)
    : SimpleSerializableClass(allocator, section_id), m_use_cache(use_cache) {
    m_root = vex::NewOrThrow<BaseTrieNode>(allocator, allocator, 0);
    try {
        m_cache = vex::NewOrThrow<SearchResultCache>(allocator, allocator);
    } catch (...) {
        // A destructor does not run for an object whose constructor throws, so the root must be
        // freed here.
        vex::Delete(allocator, m_root);
        throw;
    }
}

template <class T>
IVHTrieTree<T>::~IVHTrieTree() {
    vex::Delete(allocator_, m_root);
    vex::Delete(allocator_, m_cache);
}

namespace {

// e or c of a key of a elements: the percentage of its length, -1 meaning the absolute limit.
int64_t Tolerance(int64_t a, int32_t percent, int32_t absolute) {
    const int64_t p = percent == -1 ? absolute : percent;
    // Division rounds down: 15 percent of 20 elements is 3, of 6 elements 0. Zero or a negative
    // setting gives 0 as well, which asks for an exact match.
    return p <= 0 ? 0 : static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(p) / 100);
}

}  // namespace

template <class T>
int32_t IVHTrieTree<T>::Search(const SearchEntry& entry) {
    // A null pointer is accepted only with length zero, which searches for the empty key.
    if (entry.data == nullptr && entry.length > 0)
        return -1;
    const auto* key = static_cast<const uint8_t*>(entry.data);
    uint64_t cache_key = 0;
    const bool cached = m_use_cache && SearchResultCache::KeyOf(key, entry.length, &cache_key);
    int32_t result = -1;
    if (cached && m_cache->Lookup(cache_key, key, entry.length, &result))
        return result;
    // Lookup was given the address of result, so the value is reset before the search relies on -1
    // meaning not found.
    result = -1;
    // Bytes at the end that do not fill an element are left out here, though the cache still
    // compares the full length.
    const int64_t a = static_cast<int64_t>(entry.length / TrieElement<T>::kBytes);
    const int64_t c = Tolerance(a, m_length_percent, m_abs_limit);
    int64_t e = Tolerance(a, m_distance_percent, m_abs_limit);
    const Image image(m_image, m_image_size);
    int error = 0;
    try {
        NodeView bucket;
        // An image takes precedence over the nodes in memory; its first bucket is the record at
        // offset 0.
        if (m_image != nullptr) {
            if (!image.At(0, 0, &bucket))
                error = kCorrupted;
        } else if (m_root == nullptr) {
            error = kMissingNode;
        } else {
            Image::FromMemory(m_root, &bucket);
        }
        Walk walk(allocator_, image, key, a, e);
        while (error == 0) {
            const int64_t g = bucket.number;
            const int64_t gap = g > a ? g - a : a - g;
            // The length tolerance c chooses the buckets, the distance tolerance e limits the
            // edits inside them. With a = 20 and c = 2, buckets 18 to 22 are searched.
            if (g >= 0 && gap <= c) {
                // No edit distance exceeds the longer length, so a larger limit answers alike.
                walk.e = std::min(e, std::max(a, g));
                error = walk.Run(bucket, g, &result);
                // Buckets are tried in chain order and the first hit ends the search, even if a
                // later bucket holds a closer key.
                if (error != 0 || result != -1)
                    break;
            }
            if (!bucket.HasNext())
                break;
            NodeView next;
            // A chain of buckets may contain only nodes of depth below 1; a deeper one means that
            // a link leads into the tree below a bucket.
            if (!image.Next(bucket, &next) || next.depth >= 1) {
                error = kCorrupted;
                break;
            }
            bucket = next;
        }
    } catch (const VEXErrorException& exception) {
        error = exception.code;
    }
    // The caller gets -1 for a failure as for a key not found; only the log tells them apart.
    if (error != 0) {
        vex_log_error("Error while searching in IVH tree");
        return -1;
    }
    // Answers of -1 are stored too, so repeated misses are quick. Failed searches have returned
    // before this and leave no entry.
    if (cached)
        m_cache->Store(cache_key, key, entry.length, result);
    return result;
}

template <class T>
BaseTrieNode* IVHTrieTree<T>::NewNode(const uint8_t* label, uint32_t count, int32_t depth) {
    return vex::NewOrThrow<BaseTrieNode>(allocator_, allocator_, label,
                                         static_cast<uint32_t>(count * TrieElement<T>::kBytes), depth);
}

template <class T>
int IVHTrieTree<T>::Split(BaseTrieNode* node, uint32_t at, BaseTrieNode** upper) {
    *upper = nullptr;
    auto* parent = static_cast<BaseTrieNode*>(node->m_parent);
    if (parent == nullptr) {
        vex_log_error("Search tree structure corrupted");
        return kCorrupted;
    }
    // Walks over the links rather than the nodes, so a first child and a later sibling are
    // replaced by the same assignment.
    BaseTrieNode** link = &parent->m_child;
    while (*link != nullptr && *link != node)
        link = &(*link)->m_next;
    if (*link == nullptr) {
        vex_log_error("Search tree structure corrupted");
        return kCorrupted;
    }
    const size_t bytes = TrieElement<T>::kBytes;
    BaseTrieNode* top = NewNode(node->label(), at, node->m_depth);
    const uint32_t rest = node->label_length() / bytes - at;
    try {
        // The tail gets a buffer of its own, so SetLabel is not handed a pointer into the label it
        // replaces.
        uint8_t* tail = vex::NewArray<uint8_t>(allocator_, rest * bytes);
        if (tail == nullptr)
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        memcpy(tail, node->label() + at * bytes, rest * bytes);
        try {
            node->SetLabel(tail, static_cast<uint32_t>(rest * bytes));
        } catch (...) {
            VEXFree(allocator_, tail);
            throw;
        }
        VEXFree(allocator_, tail);
    } catch (...) {
        vex::Delete(allocator_, top);
        throw;
    }
    // Links change only from here on, after the steps that can throw, so a failed allocation
    // cannot leave the tree half linked.
    top->m_parent = parent;
    // The upper node takes over the siblings and the lower one becomes its only child, so its own
    // link must be cleared.
    top->m_next = node->m_next;
    node->m_next = nullptr;
    top->m_child = node;
    node->m_parent = top;
    node->m_depth += static_cast<int32_t>(at);
    *link = top;
    *upper = top;
    return 0;
}

template <class T>
int IVHTrieTree<T>::InsertKey(const uint8_t* key, uint32_t n, int32_t* number) {
    using Element = TrieElement<T>;
    if (m_root == nullptr) {
        vex_log_error("Search tree is incorrect initialized");
        return kCorrupted;
    }
    BaseTrieNode* bucket = nullptr;
    // A root with number 0 and no child is still unused and becomes the first bucket itself,
    // rather than staying empty at the head of the chain.
    if (m_root->m_number == 0 && m_root->m_child == nullptr) {
        m_root->m_number = static_cast<int32_t>(n);
        bucket = m_root;
    } else {
        BaseTrieNode* last = m_root;
        for (BaseTrieNode* b = m_root; b != nullptr; b = b->m_next) {
            last = b;
            if (b->m_number == static_cast<int32_t>(n)) {
                bucket = b;
                break;
            }
        }
        if (bucket == nullptr) {
            // The chain goes on in an image, where a bucket of this length might exist and where
            // nothing can be appended.
            if (last->m_next_offset != -1) {
                vex_log_error("Error during insert information in ivh tree. Tree may be corrupted");
                return kCorrupted;
            }
            bucket = vex::NewOrThrow<BaseTrieNode>(allocator_, allocator_, 0);
            bucket->m_number = static_cast<int32_t>(n);
            last->m_next = bucket;
        }
    }
    BaseTrieNode* node = bucket;
    uint32_t f = 0;
    for (;;) {
        BaseTrieNode* match = nullptr;
        BaseTrieNode* last = nullptr;
        for (BaseTrieNode* child = node->m_child; child != nullptr; child = child->m_next) {
            // The loop runs on after a match is found because last must end up at the final child,
            // to which a new leaf is appended.
            last = child;
            if (match == nullptr && child->label_length() >= Element::kBytes &&
                Element::Same(child->label(), key + size_t{f} * Element::kBytes))
                match = child;
        }
        if (match == nullptr) {
            // Directly below a bucket the depth is 1. Elsewhere it is the parent's depth plus its
            // label: a parent of 2 elements at depth 1 gives 3.
            const int32_t depth = node->m_depth < 1 ? 1 : node->m_depth + static_cast<int32_t>(
                                                                              node->label_length() / Element::kBytes);
            BaseTrieNode* leaf = NewNode(key + size_t{f} * Element::kBytes, n - f, depth);
            leaf->m_parent = node;
            leaf->m_number = ++m_last_number;
            if (last == nullptr)
                node->m_child = leaf;
            else
                last->m_next = leaf;
            *number = leaf->m_number;
            return 0;
        }
        const uint32_t count = match->label_length() / Element::kBytes;
        uint32_t same = 0;
        while (same < count && f + same < n &&
               Element::Same(match->label() + size_t{same} * Element::kBytes, key + size_t{f + same} * Element::kBytes))
            ++same;
        // The key leaves the label midway. With a, b, c, d stored, a, b, x, y splits it after 2;
        // the next round finds no child starting with x and adds a leaf x, y at depth 3.
        if (same < count) {
            BaseTrieNode* upper = nullptr;
            const int error = Split(match, same, &upper);
            if (error != 0)
                return error;
            match = upper;
        }
        f += same;
        node = match;
        // Keys in one bucket have equal length, so using up the key means that a leaf was reached:
        // the key is already stored and its existing number is returned.
        if (f == n) {
            *number = node->m_number;
            return 0;
        }
    }
}

template <class T>
int32_t IVHTrieTree<T>::Insert(const SearchEntry& entry) {
    // A stored image is never changed, and an empty key would leave no leaf to number.
    if (m_image != nullptr || entry.data == nullptr || entry.length < TrieElement<T>::kBytes)
        return -1;
    const uint64_t n = entry.length / TrieElement<T>::kBytes;
    // The bucket keeps the length in a signed 32-bit number.
    if (n > INT32_MAX)
        return -1;
    int32_t number = -1;
    try {
        if (InsertKey(static_cast<const uint8_t*>(entry.data), static_cast<uint32_t>(n), &number) != 0)
            return -1;
    } catch (const VEXErrorException&) {
        return -1;
    }
    return number;
}

template <class T>
int64_t IVHTrieTree<T>::Serialize(void* buffer) {
    if (m_root == nullptr || buffer == nullptr)
        return 0;
    // The root must lie at offset 0, since Search reads the first bucket there.
    m_root->m_image_offset = 0;
    return m_root->Serialize(buffer);
}

template <class T>
int64_t IVHTrieTree<T>::Deserialize(const void* buffer, size_t size) {
    if (buffer == nullptr || m_root == nullptr)
        return 0;
    // Only the pointer is kept, so the buffer must outlive its use by this tree. From here on
    // Search reads the image and Insert refuses, whatever the root's Deserialize returns.
    m_image = static_cast<const uint8_t*>(buffer);
    m_image_size = size;
    return m_root->Deserialize(buffer, size);
}

template <class T>
int64_t IVHTrieTree<T>::GetSerializedSize() {
    return m_root == nullptr ? 0 : m_root->GetSerializedSize();
}

template <class T>
bool IVHTrieTree<T>::HasData() {
    return m_root != nullptr && m_root->HasData();
}

// The member bodies are in this source file, so an element type can be used elsewhere only if it
// is instantiated here.
template class IVHTrieTree<char>;
template class IVHTrieTree<int>;
template class IVHTrieTree<ZAR::segment_info>;

int ConvertSearchResult2TXT(const VEXAllocator* allocator, const SearchResult* result, char** text) {
    if (allocator == nullptr || result == nullptr || text == nullptr || (result->data == nullptr && result->length > 0))
        return VEX_ERROR_INVALID_DATA;
    try {
        const auto* bytes = static_cast<const uint8_t*>(result->data);
        // The caller's pointer is written only on success; the text then belongs to the caller and
        // comes from the given allocator.
        char* out = nullptr;
        if (result->kind == 10 || result->kind == 12) {
            out = vex::NewArray<char>(allocator, 11);
            if (out == nullptr)
                return VEX_ERROR_NO_MEMORY;
            int32_t value = 0;
            // Data shorter than four bytes prints as 0.
            if (result->length >= 4)
                memcpy(&value, bytes, 4);
            snprintf(out, 11, "%i", value);
        } else if (result->kind == 13) {
            const uint64_t pairs = result->length / 8;
            // Allows 13 characters per number, 26 per pair, while the longest pair, two negative
            // ten-digit numbers, takes 25. For 16 bytes that is 53 with the final zero. A number
            // without a partner is ignored.
            out = vex::NewArray<char>(allocator, static_cast<size_t>(result->length / 4 * 13 + 1));
            if (out == nullptr)
                return VEX_ERROR_NO_MEMORY;
            size_t at = 0;
            out[0] = 0;
            for (uint64_t i = 0; i < pairs; ++i) {
                int32_t pair[2];
                memcpy(pair, bytes + i * 8, 8);
                at += static_cast<size_t>(snprintf(out + at, 27, "[%i:%i]", pair[0], pair[1]));
            }
        } else {
            // WriteHex needs two characters per byte and a final zero, so 3 bytes of data need 7.
            size_t size = 0;
            if (!vex::ArrayBytes(static_cast<size_t>(result->length), 2, &size, 1) ||
                (out = vex::NewArray<char>(allocator, size)) == nullptr)
                return VEX_ERROR_NO_MEMORY;
            WriteHex(bytes, static_cast<size_t>(result->length), out);
        }
        *text = out;
        return 0;
    } catch (const VEXErrorException& exception) {
        vex_log_error("%hs. Exception caught:%hs(%d)", "ConvertSearchResult2TXT", vex_error_name(exception.code),
                      exception.code);
        return exception.code;
    } catch (...) {
        vex_log_error("%hs. Exception caught:%hs", "ConvertSearchResult2TXT", "unknown");
        return VEX_ERROR_INTERNAL;
    }
}

int CopyKey(const VEXAllocator* allocator, const void* bytes, size_t length, uint8_t** out) {
    *out = vex::NewArray<uint8_t>(allocator, length > 0 ? length : 1);
    if (*out == nullptr)
        return VEX_ERROR_NO_MEMORY;
    if (length > 0)
        memcpy(*out, bytes, length);
    return 0;
}

int EncodeSegments(const VEXAllocator* allocator, const ZAR::segment_info* segments, size_t count, uint8_t** out) {
    *out = vex::NewArray<uint8_t>(allocator, count > 0 ? count : 1);
    if (*out == nullptr)
        return VEX_ERROR_NO_MEMORY;
    for (size_t i = 0; i < count; ++i)
        (*out)[i] = segments[i].Encode();
    return 0;
}

// The buffer must hold 2 * length + 1 characters; the high half of each byte comes first, so 0xAF
// gives af.
void WriteHex(const void* bytes, size_t length, char* out) {
    static const char kDigits[] = "0123456789abcdef";
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < length; ++i) {
        out[2 * i] = kDigits[p[i] >> 4];
        out[2 * i + 1] = kDigits[p[i] & 15];
    }
    out[2 * length] = 0;
}

int SegmentAt(const uint8_t* codes, uint64_t count, int64_t position, ZAR::segment_info* out) {
    // The sign is tested before the cast, which would turn -1 into a huge index. On failure the
    // output is left untouched.
    if (position < 0 || static_cast<uint64_t>(position) >= count) {
        vex_log_error("Incorrect position specified. Current info has only %d elements. Requested position was: %d",
                      static_cast<int>(count), static_cast<int>(position));
        return 1;
    }
    *out = ZAR::segment_info::Decode(codes[position]);
    return 0;
}

}  // namespace ivh
