// The engine interface of the test context, from which the check reads the engine's version (the
// file keeps its name for the programs that build on it); apart from the code-page object.
#include <new>

#include "DIdavo/VEXError.h"
#include "EngineInterface.h"

namespace msgtest {

PluginInterface* MakeTestEngine(const VEXAllocator* allocator, dynamic_context_t* context) {
    void* memory = VEXMalloc(allocator, sizeof(EngineInterface));
    if (memory == nullptr) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    return new (memory) EngineInterface(allocator, context);
}

}  // namespace msgtest
