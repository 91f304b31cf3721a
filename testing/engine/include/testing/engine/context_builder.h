#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DIdavo/DynamicContext.h"

namespace vextest {

// Builds a library context for tests: log level, sink, interface table and plug-in locations.
// The builder owns everything; never hand its context to code that destroys contexts.
class ContextBuilder {
public:
    // Level and sink start as the engine log's current ones.
    explicit ContextBuilder(const VEXAllocator* allocator = nullptr);

    ContextBuilder& LogLevel(uint32_t level);
    ContextBuilder& LogCallback(VEXLogCallback callback);
    // An entry of the interface table; a null object makes an entry without one.
    ContextBuilder& Interface(uint64_t interface_id, PluginInterface* object);
    // The element of library_id in the location array (which grows to hold it).
    ContextBuilder& Location(uint32_t library_id, const std::string& path, uint32_t major, uint32_t minor,
                             uint32_t crfix);

    // The context as built so far; valid until the builder changes or dies.
    dynamic_context_t* get();

private:
    dynamic_context_t context_{};
    std::vector<std::unique_ptr<InterfaceEntry>> entries_;
    std::vector<InterfaceEntry*> table_;
    std::vector<std::string> paths_;
    std::vector<PluginLocation> locations_;
};

}  // namespace vextest
