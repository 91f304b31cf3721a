#pragma once

// A stack of states fed one character at a time, the common ground of the script and style-sheet
// parsers (and the HTML reader above them). States live in a small arena in stack order, so a push
// or a pop costs no heap call once the arena has grown to the machine's deepest stack.
//
// Arena: block 0 holds 50 states of the first size pushed; a state that does not fit opens the next
// block of max(100 x its size, 2 x the previous block). At most kMaxArenaBlocks blocks: the parsers'
// stacks are a few states deep, so running out is a fault of our own transitions.
//
// Not handled: states aligned beyond a pointer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace util {

template <typename Ch, typename Impl>
class StateMachine {
public:
    // A plain function run on the machine after a state's Process.
    using Transition = void (*)(Impl&);

    class State {
    public:
        explicit State(Impl& machine) : machine_(machine), below_(machine.StateMachine::current_) {}
        virtual ~State() = default;
        State(const State&) = delete;
        State& operator=(const State&) = delete;

        // The transition to run, or nullptr to stay.
        virtual Transition Process(Ch c) = 0;

        Impl& machine() const { return machine_; }
        State* below() const { return below_; }

    private:
        Impl& machine_;
        State* below_;
    };

    StateMachine() = default;
    StateMachine(const StateMachine&) = delete;
    StateMachine& operator=(const StateMachine&) = delete;
    // Derived machines clear themselves first: their states may use the derived members.
    ~StateMachine() { StateMachineClear(); }

    // Constructs S (machine first, then args) on the current state and makes it current.
    template <typename S, typename... Args>
    S* StateMachinePush(Args&&... args) {
        // Every state keeps the next allocation point pointer-aligned.
        static_assert(alignof(S) == alignof(void*) && sizeof(S) % alignof(void*) == 0);
        void* place = Allocate(static_cast<uint32_t>(sizeof(S)));
        S* state = new (place) S(static_cast<Impl&>(*this), std::forward<Args>(args)...);
        current_ = state;
        return state;
    }

    // Removes n states from the top; std::runtime_error when that would remove the bottom state.
    void StateMachinePop(uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            if (!current_ || !current_->below())
                throw std::runtime_error("StateMachine: trying to pop state in depth over the stack");
            DestroyTop();
        }
    }

    void StateMachineFeed(Ch c) {
        do {
            reprocess_ = false;
            if (const Transition t = current_->Process(c)) t(static_cast<Impl&>(*this));
        } while (reprocess_);
    }

    // Destroys every state from the top down and frees the arena.
    void StateMachineClear() {
        while (current_) DestroyTop();
        for (int i = top_; i >= 0; --i) ::operator delete(blocks_[i]);
        top_ = -1;
        point_ = nullptr;
    }

    void SetReprocess() { reprocess_ = true; }
    State* current() const { return current_; }

    // Test hook: the sizes of the blocks in use, from block 0.
    std::vector<uint32_t> ArenaBlockSizesForTest() const {
        return std::vector<uint32_t>(sizes_, sizes_ + (top_ + 1));
    }

    static constexpr int kMaxArenaBlocks = 10;

private:
    void* Allocate(uint32_t size) {
        if (top_ < 0) {
            OpenBlock(0, static_cast<uint64_t>(size) * 50);
        } else if (static_cast<size_t>(blocks_[top_] + sizes_[top_] - point_) < size) {
            if (top_ + 1 >= kMaxArenaBlocks) throw std::runtime_error("StateMachine: state arena exhausted");
            OpenBlock(top_ + 1, std::max<uint64_t>(static_cast<uint64_t>(size) * 100, 2ull * sizes_[top_]));
        }
        void* place = point_;
        point_ += size;
        return place;
    }

    void OpenBlock(int index, uint64_t size) {
        if (size > UINT32_MAX) throw std::bad_alloc();
        blocks_[index] = static_cast<unsigned char*>(::operator new(size));
        sizes_[index] = static_cast<uint32_t>(size);
        top_ = index;
        point_ = blocks_[index];
    }

    void DestroyTop() {
        State* state = current_;
        State* below = state->below();
        state->~State();
        if (top_ > 0 && point_ == blocks_[top_]) {
            ::operator delete(blocks_[top_]);
            --top_;
        }
        point_ = reinterpret_cast<unsigned char*>(state);
        current_ = below;
    }

    unsigned char* blocks_[kMaxArenaBlocks] = {};
    uint32_t sizes_[kMaxArenaBlocks] = {};
    unsigned char* point_ = nullptr;
    int top_ = -1;
    State* current_ = nullptr;
    bool reprocess_ = false;
};

}  // namespace util
