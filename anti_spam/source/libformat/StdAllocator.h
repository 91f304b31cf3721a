#pragma once

// Standard containers and strings over a VEXAllocator, with the engine's block guards. A refused
// allocation throws std::bad_alloc, which the feature containers and the document readers let
// their callers see as an ordinary out-of-memory failure.

#include <cstddef>
#include <new>
#include <string>
#include <utility>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/AllocatorHolders.h"
#include "DIdavo/VexMemory.h"
#include "DIdavo/VexStdAllocator.h"

// Frees its heap buffer through its allocator; short texts stay inside the object.
using AllocatorString = std::basic_string<char, std::char_traits<char>, StdAllocator<char>>;

// An object placed in memory from a VEXAllocator together with that allocator: destroying the
// handle runs the object's destructor and gives its memory back to the same allocator.
template <class T>
class AllocatedObject {
public:
    AllocatedObject() = default;
    AllocatedObject(T* object, const VEXAllocator* allocator) : object_(object), allocator_(allocator) {}
    AllocatedObject(AllocatedObject&& other) noexcept
        : object_(std::exchange(other.object_, nullptr)), allocator_(other.allocator_) {}
    AllocatedObject& operator=(AllocatedObject&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
            allocator_ = other.allocator_;
        }
        return *this;
    }
    ~AllocatedObject() { reset(); }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }
    const VEXAllocator* allocator() const { return allocator_; }
    // The caller becomes the owner of the object and of its memory.
    T* release() { return std::exchange(object_, nullptr); }

    void reset() {
        if (object_ != nullptr) {
            Destroy(object_, allocator_);
            object_ = nullptr;
        }
    }

    // Runs the destructor and frees the memory of the whole object, whatever base it is seen as.
    static void Destroy(T* object, const VEXAllocator* allocator) { vex::Delete(allocator, object); }

    // Constructs a T in memory from the allocator; throws std::bad_alloc when it refuses.
    template <class... Args>
    static AllocatedObject Make(const VEXAllocator* allocator, Args&&... args) {
        return AllocatedObject(vex::NewOrThrow<T, ThrowBadAlloc>(allocator, std::forward<Args>(args)...), allocator);
    }

private:
    T* object_ = nullptr;
    const VEXAllocator* allocator_ = nullptr;
};
