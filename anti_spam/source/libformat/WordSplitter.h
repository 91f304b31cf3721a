#pragma once

// A byte automaton that finds links in text: spans that begin with a link prefix ("http:",
// "www.", "mailto:" ...) and run on over link characters. Mode 0 is for plain text; mode 1 also
// keeps brackets, commas, dots, blanks and no-break spaces inside a link.

#include <cstddef>
#include <cstdint>

#include "DIdavo/VEXAllocator.h"
#include "wobl/array.h"

struct SplitResult {
    int32_t start;
    int32_t end;  // exclusive
};

class WordSplitter {
public:
    enum Class : uint8_t { kNone = 0, kLinkChar = 1, kPrefix = 2, kInner = 3, kStop = 4 };

    WordSplitter(const VEXAllocator* allocator);
    ~WordSplitter() { Destroy(); }
    WordSplitter(const WordSplitter&) = delete;
    WordSplitter& operator=(const WordSplitter&) = delete;

    // Builds the automaton; throws VEXErrorException (3) when memory runs out.
    void Init(const VEXAllocator* allocator, int mode);
    // Appends every link of the text to the results; the caller empties them between texts.
    int Split(const char* text, size_t length);
    void Destroy();

    wobl::array<SplitResult>& Results() { return results_; }
    const wobl::array<SplitResult>& Results() const { return results_; }

private:
    struct Node;
    struct Cell {
        Node* child;
        uint8_t cls;
    };
    struct Node {
        Cell cells[256];
    };
    struct Item {
        uint64_t start;
        uint64_t end;
        uint8_t cls;
    };

    static uint8_t Fold(uint8_t byte) {
        if (byte >= 'a' && byte <= 'z') return static_cast<uint8_t>(byte - 'a' + 'A');
        if (byte == '\\') return '/';
        return byte;
    }
    Node* NewNode();
    void FreeNode(Node* node);
    void AddPattern(const char* pattern, size_t length, uint8_t cls);
    void AddEach(const char* bytes, uint8_t cls);
    void Restart();
    bool FeedChar(uint8_t byte);
    bool Collect();
    void AppendResult();

    const VEXAllocator* allocator_;
    Node* root_ = nullptr;
    Node* current_ = nullptr;
    size_t longest_ = 0;
    Item* items_ = nullptr;
    size_t item_room_ = 0;
    size_t count_ = 0;
    size_t read_ = 0;
    uint64_t position_ = 0;
    bool pending_ = false;
    Item pending_item_{};
    uint64_t link_start_ = 0;
    uint64_t link_end_ = 0;
    bool in_link_ = false;
    uint64_t reported_start_ = 0;
    uint64_t reported_end_ = 0;
    wobl::array<SplitResult> results_;
};
static_assert(sizeof(SplitResult) == 8 && wobl::array<SplitResult>::kInlineCount == 32);
