#pragma once

// A process-wide table from the handles the caller sees to the objects behind them, and the one
// error every handle lookup of the SDK throws.

#include <cstdint>
#include <stdexcept>
#include <unordered_map>

namespace vexsdk {

class XInvalidHandle : public std::runtime_error {
public:
    XInvalidHandle() : std::runtime_error("Invalid handle") {}
};

// Keys grow from 1 and never repeat until they wrap, where keys still in use are skipped. Not
// locked: each table's owner holds its own lock around every call.
template <typename T>
class HandleTable {
public:
    uint64_t Insert(T* object) {
        uint64_t key = last_;
        do {
            key = key == UINT64_MAX ? 1 : key + 1;
        } while (objects_.count(key) != 0);
        objects_.emplace(key, object);
        last_ = key;
        return key;
    }

    T* Get(uint64_t key) const {
        const auto found = objects_.find(key);
        if (found == objects_.end() || !found->second) throw XInvalidHandle();
        return found->second;
    }

    // The object that was registered; throws XInvalidHandle for an unknown key.
    T* Remove(uint64_t key) {
        const auto found = objects_.find(key);
        if (found == objects_.end()) throw XInvalidHandle();
        T* object = found->second;
        objects_.erase(found);
        return object;
    }

    size_t size() const { return objects_.size(); }

private:
    std::unordered_map<uint64_t, T*> objects_;
    uint64_t last_ = 0;
};

}  // namespace vexsdk
