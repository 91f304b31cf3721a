// Apart from the base builder, so that a program holding the code-page library itself can build
// bases without linking a second one.

#include "testing/filterbase/filter_base_builder.h"

namespace vextest {

CodepageContext::CodepageContext() : interface_(vex_default_allocator(), nullptr) {
    builder_.Interface(kCodepageInterfaceId,
                       reinterpret_cast<PluginInterface*>(static_cast<transcode_interface*>(&interface_)));
}

}  // namespace vextest
