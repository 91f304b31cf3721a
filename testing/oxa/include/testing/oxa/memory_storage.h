#pragma once

#include <string>

#include "oxa/serialization/storage.h"

namespace vextest::oxa {

// A new in-memory tree whose root node has this name. Values are kept as text: decimal numbers,
// "1"/"0" for booleans, UTF-8 for both string kinds and lower-case hex for bytes.
::oxa::RefPtr<::oxa::IStorage> NewMemoryStorage(const char* root_name = "root");

// Node objects of memory storages alive now, so a test sees that every handed-out node came back.
int64_t LiveMemoryNodes();

// The tree below `node` through the interface alone: name{value=text;...child{...}...}, values
// before children, the unnamed value as "=text" first.
std::string DumpStorage(::oxa::IStorage* node);

}  // namespace vextest::oxa
