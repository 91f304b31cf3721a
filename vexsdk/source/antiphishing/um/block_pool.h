/*
 * Hands out entries by moving a pointer through the newest block, and links a further, larger
 * block in when that one is full. Blocks never move or shrink, so an entry's address holds until
 * the pool is destroyed. Each block is a single allocation with its header in front of the
 * entries, and the headers form a list from newest to oldest.
 */
#pragma once

// Zero-filled entries handed out in order from blocks of 10, 20, 40, ... entries, at most 12000;
// nothing is freed one by one, and destruction frees every block. Entries must be trivial types.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

namespace um::intl {

constexpr size_t kFirstPoolBlock = 10;
constexpr size_t kLargestPoolBlock = 12000;

template <typename T>
class BlockPool {
    // No constructor or destructor of T ever runs; an entry is just zeroed bytes.
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);

public:
    BlockPool() = default;
    // A copy would share the block list, and both destructors would free it.
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;
    ~BlockPool() {
        while (newest_) {
            Head* older = newest_->older;
            std::free(newest_);
            newest_ = older;
        }
    }

    T* Allocate() {
        // Both pointers start null, so the first call also grows the pool.
        if (next_ == end_) Grow();
        return next_++;
    }

    // Entry counts of the blocks, oldest first.
    std::vector<size_t> BlockSizes() const {
        std::vector<size_t> sizes;
        for (const Head* h = newest_; h; h = h->older) sizes.push_back(static_cast<size_t>(h->end - h->first));
        std::reverse(sizes.begin(), sizes.end());
        return sizes;
    }

private:
    struct Head {
        T* first;
        T* end;
        Head* older;
    };
    // The header size rounded up to T's alignment, so that the first entry after it is aligned.
    static constexpr size_t kEntriesAt = (sizeof(Head) + alignof(T) - 1) / alignof(T) * alignof(T);

    void Grow() {
        // Twice the newest block's entry count: 10, 20, 40 and so on to 10240, then 12000 from
        // there on.
        const size_t entries = newest_ ? std::min(kLargestPoolBlock, 2 * static_cast<size_t>(end_ - newest_->first))
                                       : kFirstPoolBlock;
        const size_t bytes = kEntriesAt + entries * sizeof(T);
        void* block = std::calloc(1, bytes);
        // Nothing in the pool has changed yet, so after a throw the existing entries and the list
        // are intact.
        if (!block) throw std::bad_alloc();
        auto* head = static_cast<Head*>(block);
        head->first = reinterpret_cast<T*>(static_cast<char*>(block) + kEntriesAt);
        head->end = head->first + entries;
        head->older = newest_;
        newest_ = head;
        next_ = head->first;
        end_ = head->end;
    }

    Head* newest_ = nullptr;
    T* end_ = nullptr;
    T* next_ = nullptr;
};

}  // namespace um::intl
