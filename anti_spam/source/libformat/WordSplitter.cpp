/*
 * Finds links in a byte stream with a tree of 256-way nodes: root cells class single bytes, and
 * deeper cells hold longer patterns such as link prefixes. Init builds the tree and has to come
 * before Split, which feeds the text byte by byte. FeedChar turns bytes into classed items,
 * Collect runs those items through a state machine that is either inside or outside a link, and
 * AppendResult stores the span found. Position, item buffer and link state persist between these
 * calls until Restart resets them for the next text.
 */
#include "WordSplitter.h"

#include <cstring>

#include "DIdavo/VEXError.h"
#include "DIdavo/VexMemory.h"

static_assert(sizeof(void*) + 8 == 16, "a cell is a child pointer and a class byte in 16 bytes");

WordSplitter::WordSplitter(const VEXAllocator* allocator) : allocator_(allocator), results_(allocator) {}

// Lookups rely on the block being zeroed, since a zero cell means kNone with no child. A node
// takes 256 cells of 16 bytes, 4096 bytes in all.
WordSplitter::Node* WordSplitter::NewNode() {
    void* block = VEXCalloc(allocator_, sizeof(Node));
    if (block == nullptr) {
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    return static_cast<Node*>(block);
}

void WordSplitter::FreeNode(Node* node) {
    if (node == nullptr) {
        return;
    }
    for (Cell& cell : node->cells) {
        FreeNode(cell.child);
    }
    VEXFree(allocator_, node);
}

void WordSplitter::Destroy() {
    FreeNode(root_);
    root_ = current_ = nullptr;
    VEXFree(allocator_, items_);
    items_ = nullptr;
    item_room_ = 0;
    longest_ = 0;
    results_.Clear();
}

// The class goes into the cell of the last byte, so patterns share paths: the colon of "http:"
// holds kPrefix and also a child for the slashes. A pattern with an inner byte unknown at the root
// is silently skipped, which is why Init adds the single bytes first.
void WordSplitter::AddPattern(const char* pattern, size_t length, uint8_t cls) {
    if (pattern == nullptr || length == 0) {
        return;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(pattern);
    // Every inner byte must stand on its own at the root, so that a failed longer match can fall
    // back to single bytes.
    for (size_t i = 1; i < length; ++i) {
        const Cell& cell = root_->cells[Fold(bytes[i])];
        if (cell.cls == kNone && cell.child == nullptr) {
            return;
        }
    }
    Node* node = root_;
    for (size_t i = 1; i < length; ++i) {
        Cell& previous = node->cells[Fold(bytes[i - 1])];
        if (previous.child == nullptr) {
            previous.child = NewNode();
        }
        node = previous.child;
    }
    node->cells[Fold(bytes[length - 1])].cls = cls;
    if (length > longest_) {
        longest_ = length;
    }
}

void WordSplitter::AddEach(const char* bytes, uint8_t cls) {
    for (const char* p = bytes; *p != 0; ++p) {
        AddPattern(p, 1, cls);
    }
}

void WordSplitter::Init(const VEXAllocator* allocator, int mode) {
    // The old nodes have to be freed before allocator_ changes, as they belong to the previous
    // allocator.
    Destroy();
    allocator_ = allocator;
    root_ = NewNode();
    current_ = root_;
    for (int b = 128; b < 256; ++b) {
        const char c = static_cast<char>(b);
        AddPattern(&c, 1, kLinkChar);
    }
    AddEach("ABCDEFGHIJKLMNOPQRSTUVWXYZ", kLinkChar);
    AddEach("0123456789", kLinkChar);
    AddEach("^-_%!#$&(*+/:;=?@~", kLinkChar);
    if (mode == 1) {
        AddEach("){}[],.", kLinkChar);
        AddPattern(" ", 1, kInner);
        AddPattern("\xC2\xA0", 2, kInner);
    } else {
        AddEach(",.", kInner);
        // 0xC2 has a child here, so it waits for the next byte: with 0xA0 the pair becomes one
        // kStop item, otherwise 0xC2 counts as a link character.
        AddPattern("\xC2\xA0", 2, kStop);
    }
    static const char* const kPrefixes[] = {"http:\\\\", "http:",   "www.",    "https:\\\\", "https:",
                                            "mailto:",   "FTP:\\\\", "FTP.",   "FTPs:\\\\",  "file:\\\\"};
    for (const char* prefix : kPrefixes) {
        AddPattern(prefix, std::strlen(prefix), kPrefix);
    }
    // One more than the longest pattern: the byte that breaks a path joins the items before it
    // is set aside.
    item_room_ = longest_ + 1;
    items_ = vex::NewZeroedArray<Item>(allocator_, item_room_);
    if (items_ == nullptr) {
        Destroy();
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    Restart();
}

void WordSplitter::Restart() {
    position_ = 0;
    pending_ = false;
    current_ = root_;
    count_ = 0;
    read_ = 0;
    in_link_ = false;
    link_start_ = link_end_ = 0;
}

// Returns true when the items are ready for Collect, and false while a longer match is still
// possible.
bool WordSplitter::FeedChar(uint8_t byte) {
    if (pending_) {
        items_[0] = pending_item_;
        count_ = 1;
        pending_ = false;
    }
    const uint8_t key = Fold(byte);
    const Cell& cell = current_->cells[key];
    if (cell.cls != kNone) {
        if (count_ == 0) {
            items_[0].start = position_;
        }
        items_[0].cls = cell.cls;
        items_[0].end = position_;
        count_ = 1;
        ++position_;
        if (cell.child != nullptr) {
            current_ = cell.child;
            return false;
        }
        current_ = root_;
        return true;
    }
    const Cell& at_root = root_->cells[key];
    if (count_ < item_room_) {
        items_[count_++] = Item{position_, position_, at_root.cls};
    }
    ++position_;
    if (cell.child != nullptr) {
        current_ = cell.child;
        return false;
    }
    current_ = root_;
    // The byte that broke the path may begin a pattern itself, like the first w in "hwww.", so it
    // is held back for the next call and matching resumes below its root cell.
    if (count_ > 1 && at_root.child != nullptr) {
        pending_item_ = items_[--count_];
        pending_ = true;
        current_ = at_root.child;
    }
    return true;
}

bool WordSplitter::Collect() {
    bool reported = false;
    for (size_t i = read_; i < count_; ++i) {
        const Item& item = items_[i];
        if (!in_link_) {
            if (item.cls == kPrefix) {
                in_link_ = true;
                link_start_ = item.start;
                // With the end at 0 the test start < end fails until a link character follows, so
                // a bare prefix is not reported.
                link_end_ = 0;
            }
            continue;
        }
        if (item.cls == kNone || item.cls == kStop) {
            in_link_ = false;
            if (link_start_ < link_end_) {
                reported_start_ = link_start_;
                reported_end_ = link_end_;
                reported = true;
            }
        } else if (item.cls != kInner) {
            link_end_ = item.end;
        }
    }
    count_ = 0;
    read_ = 0;
    return reported;
}

void WordSplitter::AppendResult() {
    const SplitResult result{static_cast<int32_t>(reported_start_), static_cast<int32_t>(reported_end_ + 1)};
    // A result the array cannot take is dropped; the array logs an impossible size itself.
    results_.InsertAt(results_.size(), result);
}

int WordSplitter::Split(const char* text, size_t length) {
    Restart();
    if (root_ == nullptr) {
        return 0;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    for (size_t i = 0; i < length; ++i) {
        if (FeedChar(bytes[i]) && Collect()) {
            AppendResult();
        }
    }
    // A byte held back by the last FeedChar has no later call to bring it in.
    if (pending_) {
        items_[0] = pending_item_;
        count_ = 1;
        pending_ = false;
    }
    bool reported = false;
    if (count_ > 0) {
        reported = Collect();
        if (reported) {
            AppendResult();
        }
    }
    if (!reported && in_link_ && link_start_ < link_end_) {
        reported_start_ = link_start_;
        reported_end_ = link_end_;
        in_link_ = false;
        AppendResult();
    }
    current_ = root_;
    return 0;
}
