#pragma once

// The keywords of the bases (words sections, UTF-16LE) as records and, after Build, one compact
// Aho-Corasick automaton. A leading or trailing "*" says the keyword may start or end inside a
// word. Records with one text form a ring; only the first is reachable from the automaton.
//
// Automaton record of a node with c children, 32-bit aligned, depth first with children in
// ascending character order: value (i32: 0, -1 for "a keyword ends on the failure chain", or
// record index + 1), failure offset (i32, 0 only for the root), c, c child offsets, c characters
// and padding. Offsets are relative to the record.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "um/bit_packed_array.h"
#include "um/block_pool.h"
#include "um/category_set.h"
#include "um/input_stream.h"

namespace um::intl {

namespace ac {

struct NodeUP;

struct Edge {
    uint8_t character;
    NodeUP* child;
    Edge* parent;
    Edge* left;
    Edge* right;
};

struct EdgeHeader {
    uint32_t count;
    Edge* root;
    Edge* smallest;
    Edge* largest;
};

struct NodeUP {
    void* children;  // by mode: nothing, the tree root, the tree root, the header
    uint8_t mode;    // 0, 1, 2 children, 3 three or more under a header
    int32_t value;
    NodeUP* failure;
    uint32_t position;

    class AllocatorI {
    public:
        virtual NodeUP* AllocateNode() = 0;
        virtual std::pair<BlockPool<Edge>*, BlockPool<EdgeHeader>*> Pools() = 0;
        virtual ~AllocatorI() = default;
    };

    // Adds text with value unless its end node has one; returns that node's value before (0 when
    // the text is new).
    static int32_t Insert(NodeUP& root, const std::string& text, int32_t value, AllocatorI& allocator);
};

// The child reached by a character, or null.
NodeUP* FindChild(const NodeUP& node, uint8_t character);

void BuildFailureLinks(NodeUP& root);
uint64_t MeasureCompact(const NodeUP& root);
// Lays out values and child counts and sets every node's position.
void WriteCompact(NodeUP& root, uint8_t* buffer);
// Fills failure offsets, child offsets and characters; positions must be set.
void LinkCompact(const NodeUP& root, uint8_t* buffer);

}  // namespace ac

struct KeywordRecord {
    std::string text;  // UTF-8, without its stars
    uint32_t next;     // the ring of records with one text
    uint32_t flags;
};

constexpr uint32_t kKeywordStartsWord = 1;  // no leading "*"
constexpr uint32_t kKeywordEndsWord = 2;    // no trailing "*"

class KeywordBlock {
public:
    KeywordBlock();
    ~KeywordBlock();

    // One words section. db::Error 2 (after a warning) for an odd size, a keyword without its zero
    // unit or an empty one; the records before it stay.
    void Load(const db::Section& section, db::InputStreamI& stream);
    // One per record, in record order.
    void AppendLink(CategorySetRef set) { pending_links_.push_back(set); }
    // The set store must be numbered.
    void Build();

    const std::vector<KeywordRecord>& records() const { return records_; }
    const BitPackedArray* packed_index() const { return packed_index_.get(); }
    // After Build; empty without records.
    const std::vector<uint32_t>& automaton() const { return automaton_; }
    // Before Build, for tests.
    const ac::NodeUP* root() const { return root_.get(); }

private:
    std::vector<KeywordRecord> records_;
    std::vector<CategorySetRef> pending_links_;
    std::unique_ptr<BitPackedArray> packed_index_;
    std::vector<uint32_t> automaton_;
    std::unique_ptr<ac::NodeUP::AllocatorI> allocator_;
    std::unique_ptr<ac::NodeUP> root_;
};

}  // namespace um::intl

namespace utils {

// Nodes, edges and edge headers from three block pools, freed together.
class BasicAllocator : public um::intl::ac::NodeUP::AllocatorI {
public:
    um::intl::ac::NodeUP* AllocateNode() override { return nodes_.Allocate(); }
    std::pair<um::intl::BlockPool<um::intl::ac::Edge>*, um::intl::BlockPool<um::intl::ac::EdgeHeader>*> Pools() override {
        return {&edges_, &headers_};
    }
    const um::intl::BlockPool<um::intl::ac::NodeUP>& nodes() const { return nodes_; }

private:
    um::intl::BlockPool<um::intl::ac::NodeUP> nodes_;
    um::intl::BlockPool<um::intl::ac::Edge> edges_;
    um::intl::BlockPool<um::intl::ac::EdgeHeader> headers_;
};

}  // namespace utils
