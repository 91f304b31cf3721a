#pragma once

// The byte automaton of the URL bases. It is built as a tree, completed with failure links and
// written into one flat, position-independent image that the analyses walk; the tree is dropped
// afterwards.
//
// Flat node record (little-endian): value i32, failure offset i32, child count u8, then per child
// 3 bytes of signed offset from this node and 1 byte of character, ascending, then 3 zero bytes.
// Child offsets are 24-bit, so an image is refused past 8 MiB; a node has at most 255 children.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace ap::url {

using FlatImage = std::vector<uint8_t>;

constexpr size_t kMaxFlatImage = size_t{1} << 23;
constexpr char kImageTooLarge[] = "URL DB: automaton image exceeds 8 MiB";
constexpr char kTooManyChildren[] = "URL DB: node with more than 255 children";

class AhoCorasick {
public:
    struct Node {
        std::vector<std::pair<uint8_t, Node*>> children;  // ascending by character
        int32_t value = 0;  // 0 none, -1 an output further down the failure chain
        Node* failure = nullptr;
        uint32_t flatPosition = 0;
    };

    struct NodeUP {
        class AllocatorI {
        public:
            virtual Node* AllocNode() = 0;
            virtual ~AllocatorI() = default;
        };
    };

    struct Sizes {
        size_t links = 0;
        size_t nodes = 0;
        size_t bytes = 0;
    };

    AhoCorasick();
    ~AhoCorasick();
    AhoCorasick(const AhoCorasick&) = delete;
    AhoCorasick& operator=(const AhoCorasick&) = delete;

    // -1 for an empty string; 1 when the string is present already (its value stays); else 0.
    int Insert(std::string_view bytes, int32_t value);
    void BuildFailureLinks();
    Sizes FlatSize() const;
    // The image padded to a multiple of 4; ap::url::Exception past the limits above.
    FlatImage Flatten();
    // Over the tree: per output its position and value - 1, pairs appended in search order.
    void Search(std::string_view text, std::vector<int32_t>& out) const;

private:
    Node* root_;
    std::unique_ptr<NodeUP::AllocatorI> allocator_;
};

}  // namespace ap::url

namespace utils {

// Hands out zeroed nodes from blocks that grow (10 entries, then twice as many, at most 12000);
// nothing is freed before the allocator goes.
class BasicAllocator : public ap::url::AhoCorasick::NodeUP::AllocatorI {
public:
    ap::url::AhoCorasick::Node* AllocNode() override;

private:
    std::vector<std::unique_ptr<ap::url::AhoCorasick::Node[]>> blocks_;
    size_t capacity_ = 0;
    size_t used_ = 0;
};

}  // namespace utils

namespace ap::url {

// Read-only walks of a flat image. The image is our own writer's, so positions stay inside it.
namespace flat {

inline int32_t I32(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

constexpr uint32_t kNoChild = 0xFFFFFFFFu;

inline uint32_t Child(const uint8_t* image, uint32_t node, uint8_t c) {
    const uint8_t* p = image + node;
    const uint32_t n = p[8];
    const uint8_t* entries = p + 9;
    const auto offset = [&](uint32_t i) {
        const uint8_t* e = entries + 4 * i;
        int32_t o = e[0] | (e[1] << 8) | (e[2] << 16);
        if (o & 0x800000) o -= 0x1000000;
        return node + static_cast<uint32_t>(o);
    };
    if (n <= 3) {
        for (uint32_t i = 0; i < n; ++i)
            if (entries[4 * i + 3] == c) return offset(i);
        return kNoChild;
    }
    int32_t lo = 0, hi = static_cast<int32_t>(n) - 1;
    while (lo < hi) {
        const int32_t mid = (lo + hi) / 2;
        const uint8_t m = entries[4 * mid + 3];
        if (c < m) {
            hi = mid - 1;
        } else if (c == m) {
            return offset(static_cast<uint32_t>(mid));
        } else {
            lo = mid + 1;
        }
    }
    return lo == hi && entries[4 * lo + 3] == c ? offset(static_cast<uint32_t>(lo)) : kNoChild;
}

inline int32_t Value(const uint8_t* image, uint32_t node) { return I32(image + node); }
inline int32_t Failure(const uint8_t* image, uint32_t node) { return I32(image + node + 4); }

// on_output(value, i) per output, i ascending, longest first for one i.
template <typename F>
void Search(const uint8_t* image, const uint8_t* text, size_t n, F&& on_output) {
    uint32_t state = 0;
    for (size_t i = 0; i < n; ++i) {
        for (;;) {
            const uint32_t child = Child(image, state, text[i]);
            if (child != kNoChild) {
                state = child;
                break;
            }
            const int32_t f = Failure(image, state);
            if (f == 0) break;
            state += static_cast<uint32_t>(f);
        }
        for (uint32_t o = state; Value(image, o) != 0; o += static_cast<uint32_t>(Failure(image, o))) {
            const int32_t v = Value(image, o);
            if (v != -1) on_output(v, i);
        }
    }
}

// The value of the exact text, 0 when absent (-1 reads as 0).
inline int32_t Lookup(const uint8_t* image, const uint8_t* begin, const uint8_t* end) {
    uint32_t node = 0;
    for (const uint8_t* p = begin; p != end; ++p)
        if ((node = Child(image, node, *p)) == kNoChild) return 0;
    const int32_t v = Value(image, node);
    return v == -1 ? 0 : v;
}

inline int32_t LookupReversed(const uint8_t* image, const uint8_t* begin, const uint8_t* end) {
    uint32_t node = 0;
    for (const uint8_t* p = end; p != begin;)
        if ((node = Child(image, node, *--p)) == kNoChild) return 0;
    const int32_t v = Value(image, node);
    return v == -1 ? 0 : v;
}

}  // namespace flat
}  // namespace ap::url
