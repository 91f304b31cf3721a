// Feeds a message in two pieces, prepares every view of every entity, reads the URL table and
// opens each attachment as an archive.
#include <cstddef>
#include <cstdint>
#include <string>

#include "testing/codepage/codepage_context.h"
#include "content_interpreter.h"
#include "streams.h"

namespace {
volatile unsigned g_sink;

void Sink(unsigned value) { g_sink = g_sink + value; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ContentInterpreter interpreter(vex_default_allocator(), vextest::SharedCodepageContext(), nullptr);
    const char* text = reinterpret_cast<const char*>(data);
    const size_t half = size / 2;
    if (interpreter.put_data(text, half, false) != 0) return 0;
    interpreter.put_data(text + half, size - half, true);
    for (ContentEntity* e = interpreter.GetRootEntity(); e; e = interpreter.NextEntity(e)) {
        // Every step but the filter run, which needs a filter.
        interpreter.PrepareEntity(e, 0xffffffffu & ~CE_PREP_FILTERED);
        uint64_t n = 0;
        if (const char* v = e->GetVisibleText(&n)) Sink(n ? static_cast<unsigned char>(v[n - 1]) : 0);
        if (const char* v = e->GetFilterBody(&n)) Sink(n ? static_cast<unsigned char>(v[n - 1]) : 0);
        if (mime::Attachment* a = e->GetAttachment()) {
            mime::Archive archive(*a, mime::ArchiveLimits{1u << 20, 1u << 22});
            while (mime::File* f = archive.NextFile(false)) Sink(static_cast<unsigned>(f->GetSize()));
        }
    }
    interpreter.GetMainTextEntity();
    interpreter.GetPreferredTextEntity();
    interpreter.GetBodyTextSize();
    interpreter.UrlsIteratorStart(true);
    uint64_t n = 0;
    while (interpreter.GetNextUrl(&n)) Sink(static_cast<unsigned>(n));
    Sink(static_cast<unsigned>(interpreter.GetUrlsCount()));
    return 0;
}
