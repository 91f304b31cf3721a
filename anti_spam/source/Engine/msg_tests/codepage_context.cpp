// Kept in its own unit: the code-page object's headers clash with the engine's. The context also
// holds the engine interface, which gives the engine's version.
#include "codepage_context.h"

#include "testing/engine/context_builder.h"
#include "transcode_interface.h"
#include "transcode_object.h"

namespace msgtest {

PluginInterface* MakeTestEngine(const VEXAllocator* allocator, dynamic_context_t* context);

const dynamic_context_t* CodepageContext() {
    static TranscodeInterface* codepage = new TranscodeInterface(vex_default_allocator(), nullptr);
    static vextest::ContextBuilder* builder = [] {
        auto* b = new vextest::ContextBuilder(vex_default_allocator());
        b->Interface(TRANSCODE_INTERFACE_ID,
                     reinterpret_cast<PluginInterface*>(static_cast<transcode_interface*>(codepage)));
        b->Interface(1605020200, MakeTestEngine(vex_default_allocator(), b->get()));
        return b;
    }();
    return builder->get();
}

}  // namespace msgtest
