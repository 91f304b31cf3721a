// Kept in its own unit: the code-page object's headers clash with the engine's.
#include "codepage_context.h"

#include "testing/engine/context_builder.h"
#include "transcode_interface.h"
#include "transcode_object.h"

namespace msgtest {

const dynamic_context_t* CodepageContext() {
    static TranscodeInterface* codepage = new TranscodeInterface(vex_default_allocator(), nullptr);
    static vextest::ContextBuilder* builder = [] {
        auto* b = new vextest::ContextBuilder(vex_default_allocator());
        b->Interface(TRANSCODE_INTERFACE_ID,
                     reinterpret_cast<PluginInterface*>(static_cast<transcode_interface*>(codepage)));
        return b;
    }();
    return builder->get();
}

}  // namespace msgtest
