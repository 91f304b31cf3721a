/*
 * Gathers the parts of a context in vectors and points the context at them only in get. Growth can
 * move a vector's storage, so get must be called again after a change to refresh those pointers.
 */
#include "testing/engine/context_builder.h"

namespace vextest {

ContextBuilder::ContextBuilder(const VEXAllocator* allocator) {
    context_.allocator = allocator;
    context_.log_level = static_cast<uint32_t>(vex_get_log_level());
    context_.log_callback = vex_get_log_callback();
}

ContextBuilder& ContextBuilder::LogLevel(uint32_t level) {
    context_.log_level = level;
    return *this;
}

ContextBuilder& ContextBuilder::LogCallback(VEXLogCallback callback) {
    context_.log_callback = callback;
    return *this;
}

ContextBuilder& ContextBuilder::Interface(uint64_t interface_id, PluginInterface* object) {
    // Each entry has its own heap block, so the pointers in table_ stay right when entries_ grows.
    entries_.push_back(std::make_unique<InterfaceEntry>(InterfaceEntry{object, interface_id}));
    table_.push_back(entries_.back().get());
    return *this;
}

ContextBuilder& ContextBuilder::Location(uint32_t library_id, const std::string& path, uint32_t major,
                                         uint32_t minor, uint32_t crfix) {
    // library_id is the index: id 3 on an empty builder makes four elements, 0 to 2 blank. A
    // repeated id overwrites its element.
    if (paths_.size() <= library_id) paths_.resize(library_id + 1);
    if (locations_.size() <= library_id) locations_.resize(library_id + 1, PluginLocation{});
    paths_[library_id] = path;
    locations_[library_id] = PluginLocation{library_id, nullptr, major, minor, crfix};
    return *this;
}

dynamic_context_t* ContextBuilder::get() {
    context_.interfaces = table_.empty() ? nullptr : table_.data();
    context_.interface_count = static_cast<uint32_t>(table_.size());
    // Set only now, since resizing paths_ can move the strings.
    for (size_t i = 0; i < locations_.size(); ++i)
        locations_[i].path = paths_[i].empty() ? nullptr : paths_[i].data();
    context_.plugin_locations = locations_.empty() ? nullptr : locations_.data();
    context_.plugin_location_count = static_cast<int32_t>(locations_.size());
    return &context_;
}

}  // namespace vextest
