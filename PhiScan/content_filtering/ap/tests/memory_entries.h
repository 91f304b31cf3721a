#pragma once

// An ap::FileSystemI of named entries in memory, for loaders that need no container around them.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "memory_file.h"

namespace aptest {

class MemoryEntries : public ap::FileSystemI {
public:
    void Put(const std::string& name, std::string bytes) {
        entries_[name] = std::make_shared<const std::string>(std::move(bytes));
    }
    std::shared_ptr<ap::ReadableFileI> OpenEntry(const std::string& name) override {
        const auto it = entries_.find(name);
        return it == entries_.end() ? nullptr : std::make_shared<MemoryFile>(it->second);
    }
    void ForEachEntry(const std::function<void(const std::string&)>& callback) override {
        for (const auto& e : entries_) callback(e.first);
    }

private:
    std::map<std::string, std::shared_ptr<const std::string>> entries_;
};

}  // namespace aptest
