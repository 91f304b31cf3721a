// Kept in a library of its own: the code-page object's headers clash with the engine's.
#include "testing/codepage/codepage_context.h"

#include "testing/engine/context_builder.h"
#include "testing/engine/engine_version.h"
#include "transcode_interface.h"
#include "transcode_object.h"

namespace vextest {

const dynamic_context_t* SharedCodepageContext() {
    static TranscodeInterface* codepage = new TranscodeInterface(vex_default_allocator(), nullptr);
    static ContextBuilder* builder = [] {
        auto* b = new ContextBuilder(vex_default_allocator());
        b->Interface(TRANSCODE_INTERFACE_ID,
                     reinterpret_cast<PluginInterface*>(static_cast<transcode_interface*>(codepage)));
        b->Interface(kEngineInterfaceId, new EngineVersionStandIn(vex_default_allocator(), b->get()));
        return b;
    }();
    return builder->get();
}

}  // namespace vextest
