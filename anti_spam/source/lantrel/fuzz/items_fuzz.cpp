// Base items back to back, each parsed into a compiler entry unless the queue already holds it,
// as the compiler does with every received item; then the queue is trimmed and caught up.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/vex_log.h"
#include "lantrel/compiler/EngineSlots.h"
#include "lantrel/compiler/CompilerQueue.h"

namespace {

// The answer is the length of the code, which makes language_id depend on the input without an
// engine library.
uint32_t LanguageCodeToLcid(void*, const char* code) { return static_cast<uint32_t>(std::strlen(code)); }

void* g_table[lantrel::kLanguageCodeToLcidSlot + 1] = {};
// An interface is an object whose first word points to its table of operations, so the address of
// this pointer serves as the object. Only the language slot is filled, the one operation ParseTerm
// calls.
void** g_filtration = g_table;
int g_codepage = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vex_set_log_level(VEX_LOG_QUIET);
    g_table[lantrel::kLanguageCodeToLcidSlot] = reinterpret_cast<void*>(&LanguageCodeToLcid);
    const VEXAllocator* allocator = vex_get_allocator();
    try {
        lantrel::ServerBasesParser parser(allocator);
        parser.Bind(&g_filtration, &g_codepage);
        lantrel::CompilerQueue queue = lantrel::MakeList<lantrel::CompilerQueueEntry>(allocator);
        lantrel::CompilerLimits limits;
        // With limits this low a handful of items is enough to make TrimQueue drop entries; the
        // defaults of 10000 could not be reached with at most 64 entries.
        for (uint32_t& limit : limits.values) limit = 4;
        size_t offset = 0;
        for (uint64_t index = 0; offset < size && queue.size() < 64; ++index) {
            dwc::BaseItem item(allocator);
            const dwc::CodecResult r = item.Decode(data + offset, static_cast<int64_t>(size - offset));
            // A decode that consumes nothing must end the loop, or offset would never advance.
            if (r.status != dwc::kCodecDone || r.count <= 0) break;
            offset += static_cast<size_t>(r.count);
            lantrel::CompilerQueueEntry entry(allocator);
            if (!lantrel::HoldsItem(queue, item) && parser.ParseSignature(index, item, entry) == 0) queue.push_back(entry);
            // Applied whether or not the item was queued; the new limits take effect in the trim
            // after the loop.
            if (const dwc::ClientConfigList* config = item.Get_ClientConfig()) lantrel::ApplyConfig(limits, *config);
        }
        lantrel::TrimQueue(queue, limits);
        // Stamps are item indexes, so half the input size can remove some entries or all of them.
        lantrel::RemoveUpTo(queue, size / 2);
    } catch (const VEXErrorException&) {
    }
    return 0;
}
