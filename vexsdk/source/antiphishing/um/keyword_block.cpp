/*
 * Turns the keyword sections of base files into an Aho-Corasick automaton packed into one buffer.
 * Load strips the stars from each keyword, inserts the text into a pointer trie that grows over
 * all loads, and keeps one record per keyword. Build adds failure links, measures the trie, writes
 * it in two passes and frees it. WriteCompact has to run before LinkCompact, because the second
 * pass turns the positions set by the first into relative offsets.
 */
#include "um/keyword_block.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "oxa/rtl/conversion.h"
#include "um/error.h"
#include "um/search_tree.h"
#include "um/trace.h"

namespace um::intl {

namespace ac {

namespace {

Edge* TreeRoot(const NodeUP& node) { return intl::TreeRoot<EdgeHeader, Edge>(node.children, node.mode); }

// Value, failure offset and child count take 12 bytes, then come 4 per child offset and one per
// character, padded to a multiple of 4: five children need 12 + 20 + 8 = 40.
uint64_t RecordSize(uint64_t c) { return 12 + 4 * c + ((c + 3) & ~uint64_t{3}); }

void Put32(uint8_t* at, int32_t value) { std::memcpy(at, &value, 4); }

// The edges of one node at a time, without an allocation per node.
class EdgeWalk {
public:
    // The result is overwritten by the next call, so finish with one node's edges before asking
    // for another's.
    const std::vector<const Edge*>& Of(const NodeUP& node) {
        edges_.clear();
        AppendInOrder<const Edge>(TreeRoot(node), edges_, stack_);
        return edges_;
    }

private:
    std::vector<const Edge*> edges_;
    std::vector<const Edge*> stack_;
};

}  // namespace

NodeUP* FindChild(const NodeUP& node, uint8_t character) {
    for (const Edge* edge = TreeRoot(node); edge;) {
        if (edge->character == character) return edge->child;
        edge = character < edge->character ? edge->left : edge->right;
    }
    return nullptr;
}

// Returns the value the node had before: 0 means the text was new and now holds value, anything
// else is kept unchanged. An empty text would mark the root, so Load rejects it beforehand.
int32_t NodeUP::Insert(NodeUP& root, const std::string& text, int32_t value, AllocatorI& allocator) {
    const auto pools = allocator.Pools();
    BlockPool<Edge>* edges = pools.first;
    auto make = [&](uint8_t ch) {
        Edge* edge = edges->Allocate();
        edge->character = ch;
        edge->child = allocator.AllocateNode();
        return edge;
    };
    NodeUP* node = &root;
    for (const char byte : text) {
        node = FindOrAttach<EdgeHeader, Edge>(
                   node->children, node->mode, static_cast<uint8_t>(byte), [](const Edge* e) { return e->character; },
                   make, *pools.second)
                   ->child;
    }
    const int32_t before = node->value;
    if (before == 0) node->value = value;
    return before;
}

void BuildFailureLinks(NodeUP& root) {
    root.failure = nullptr;
    // Breadth first, because a node's failure target is always shallower and must have its own
    // link and value ready.
    std::deque<NodeUP*> queue{&root};
    EdgeWalk walk;
    while (!queue.empty()) {
        NodeUP* p = queue.front();
        queue.pop_front();
        for (const Edge* edge : walk.Of(*p)) {
            NodeUP* c = edge->child;
            queue.push_back(c);
            NodeUP* target = nullptr;
            for (const NodeUP* f = p->failure; f && !target; f = f->failure) target = FindChild(*f, edge->character);
            if (target) {
                c->failure = target;
                // -1 marks a node that ends no keyword itself but has one on its failure chain.
                // With "abcd" and "bc", the node for "abc" fails to "bc" and gets -1.
                if (target->value != 0 && c->value == 0) c->value = -1;
            } else {
                c->failure = &root;
            }
        }
    }
}

uint64_t MeasureCompact(const NodeUP& root) {
    uint64_t total = 0;
    // An explicit stack instead of recursion, since the trie is as deep as the longest keyword.
    std::vector<const NodeUP*> stack{&root};
    EdgeWalk walk;
    while (!stack.empty()) {
        const NodeUP* node = stack.back();
        stack.pop_back();
        const auto& edges = walk.Of(*node);
        total += RecordSize(edges.size());
        for (const Edge* edge : edges) stack.push_back(edge->child);
    }
    return total;
}

void WriteCompact(NodeUP& root, uint8_t* buffer) {
    uint64_t at = 0;
    std::vector<NodeUP*> stack{&root};
    EdgeWalk walk;
    while (!stack.empty()) {
        NodeUP* node = stack.back();
        stack.pop_back();
        const auto& edges = walk.Of(*node);
        node->position = static_cast<uint32_t>(at);
        Put32(buffer + at, node->value);
        Put32(buffer + at + 8, static_cast<int32_t>(edges.size()));
        at += RecordSize(edges.size());
        // Pushed in reverse so that children are popped in character order and the first child's
        // record directly follows its parent's.
        for (auto it = edges.rbegin(); it != edges.rend(); ++it) stack.push_back((*it)->child);
    }
}

void LinkCompact(const NodeUP& root, uint8_t* buffer) {
    std::vector<const NodeUP*> stack{&root};
    EdgeWalk walk;
    while (!stack.empty()) {
        const NodeUP* node = stack.back();
        stack.pop_back();
        uint8_t* record = buffer + node->position;
        const auto here = static_cast<int64_t>(node->position);
        // Offsets count from the start of the node's own record and may be negative; 0 stands for
        // the root's missing link. A root with one child takes 20 bytes, so it stores 20 for the
        // child, whose failure offset is -20.
        Put32(record + 4, node->failure ? static_cast<int32_t>(node->failure->position - here) : 0);
        const auto& edges = walk.Of(*node);
        for (size_t k = 0; k < edges.size(); ++k) {
            Put32(record + 12 + 4 * k, static_cast<int32_t>(edges[k]->child->position - here));
            record[12 + 4 * edges.size() + k] = edges[k]->character;
            stack.push_back(edges[k]->child);
        }
    }
}

}  // namespace ac

KeywordBlock::KeywordBlock() = default;

KeywordBlock::~KeywordBlock() {
    // The tree goes before the allocator that supplied its nodes and edges.
    root_.reset();
    allocator_.reset();
}

void KeywordBlock::Load(const db::Section& section, db::InputStreamI& stream) {
    if (section.size == 0 || section.count == 0) return;
    if (section.size % 2 != 0) {
        TraceLine(kTraceWarning, "DB Load: Invalid KW block size!");
        throw db::Error(2);
    }
    std::vector<char16_t> units(section.size / 2);
    db::ReadExactly(stream, section.offset, units.data(), section.size);
    // Every keyword takes at least its zero unit, so the section bounds what a count can ask for.
    records_.reserve(records_.size() + std::min<size_t>(section.count, units.size()));
    if (!root_) {
        root_ = std::make_unique<ac::NodeUP>();
        allocator_ = std::make_unique<utils::BasicAllocator>();
    }
    const char16_t* p = units.data();
    const char16_t* const end = p + units.size();
    std::string text;
    for (uint32_t i = 0; i < section.count; ++i) {
        const char16_t* zero = std::find(p, end, u'\0');
        // Also reached when count promises more keywords than the section holds, as p then equals
        // end.
        if (zero == end) {
            TraceLine(kTraceWarning, "DB Load: KW record ", i, " is out of range!");
            throw db::Error(2);
        }
        oxa::Utf16ToUtf8Converter::Convert(p, zero, text, 0);
        bool leading = false;
        bool trailing = false;
        // At most one star goes from each side: "**bet" leaves "*bet" as text, while a lone "*"
        // becomes empty and is refused below.
        if (!text.empty() && text.front() == '*') {
            text.erase(text.begin());
            leading = true;
        }
        if (!text.empty() && text.back() == '*') {
            text.pop_back();
            trailing = true;
        }
        if (text.empty()) {
            TraceLine(kTraceWarning, "DB Load: KW record ", i, " is empty!");
            throw db::Error(2);
        }
        const auto r = static_cast<uint32_t>(records_.size());
        const uint32_t t = (leading ? 0 : kKeywordStartsWord) | (trailing ? 0 : kKeywordEndsWord);
        // The low byte holds the record's own word-boundary flags; the next byte collects those of
        // all records with the same text, kept up to date on the first one.
        KeywordRecord record{text, r, t + t * 256};
        // Stored as r + 1 because 0 means no keyword. The -1 marks appear only in Build, so a
        // nonzero v here is always an earlier record.
        const int32_t v = ac::NodeUP::Insert(*root_, text, static_cast<int32_t>(r + 1), *allocator_);
        if (v > 0) {
            KeywordRecord& first = records_[static_cast<uint32_t>(v - 1)];
            // Links the new record in right behind the first: after "bet", "*bet" and "bet*" as
            // records 0, 1 and 2, record 0 leads to 2 and 2 to 1.
            record.next = first.next;
            first.next = r;
            first.flags |= t * 256;
        }
        records_.push_back(std::move(record));
        p = zero + 1;
    }
}

void KeywordBlock::Build() {
    if (records_.empty()) return;
    if (!pending_links_.empty()) {
        std::vector<uint32_t> values(pending_links_.size());
        // The links are pointers until now, so each value is the number its set has at Build time.
        for (size_t i = 0; i < values.size(); ++i) values[i] = pending_links_[i]->second;
        packed_index_ = BitPackedArray::Pack(values);
        pending_links_.clear();
        pending_links_.shrink_to_fit();
    }
    ac::BuildFailureLinks(*root_);
    const uint64_t size = ac::MeasureCompact(*root_);
    // Keeps every position and every difference between two positions within the signed 32-bit
    // fields.
    if (size > 0x7FFFFFFF) throw OutOfRangeError();
    // Record sizes are multiples of 4, so the division is exact; the zero fill also sets the
    // padding after the characters.
    automaton_.assign(size / 4, 0);
    auto* buffer = reinterpret_cast<uint8_t*>(automaton_.data());
    ac::WriteCompact(*root_, buffer);
    ac::LinkCompact(*root_, buffer);
    root_.reset();
    allocator_.reset();
}

}  // namespace um::intl
