// Random bytes as a text through the whole pipeline, in windows-1251 and in UTF-8 mode.
#include <cstdint>
#include <memory>

#include "DIdavo/vex_log.h"
#include "LingProc.h"
#include "testing/engine/context_builder.h"
#include "transcode_object.h"

namespace {

struct Setup {
    // Members are destroyed in reverse order, so the processors go before the context and the
    // context before the interface registered in it. Keep this order of declaration.
    TranscodeInterface codepage{vex_default_allocator(), nullptr};
    vextest::ContextBuilder context;
    std::unique_ptr<CLingProc> procs[2];

    Setup() {
        // The static_cast comes first because it can adjust the address to the interface part of
        // the object; reinterpret_cast alone would pass the address on unchanged.
        context.Interface(kCodepageInterfaceId,
                          reinterpret_cast<PluginInterface*>(static_cast<transcode_interface*>(&codepage)));
        for (int utf8 = 0; utf8 < 2; ++utf8) {
            procs[utf8] = std::make_unique<CLingProc>(vex_default_allocator(), context.get());
            LingProcConfig config{};
            config.mode = 2;
            config.charset_mode = 1;
            config.utf8 = static_cast<uint8_t>(utf8);
            config.cjk_split = static_cast<uint8_t>(utf8);
            procs[utf8]->SetMaxWords(5000);
            procs[utf8]->Create(&config, -1);
            procs[utf8]->AddFlags(0x7900);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vex_set_log_callback(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    for (auto& proc : setup.procs) {
        LingProcBuffers buffers(vex_default_allocator());
        LingProcResult result(vex_default_allocator(), 4096, 20480, 2048, 10240, 24 * 64);
        const size_t half = size / 2;
        buffers.AddString(reinterpret_cast<const char*>(data), half, true);
        buffers.AddString(reinterpret_cast<const char*>(data) + half, size - half, false);
        buffers.AddMark(1, 0, half);
        // Mark 1 covers the first piece exactly. Mark 2 starts inside it, crosses into the second
        // and runs past the end: for 10 bytes it starts at 2 and has length 10, so it reaches 12.
        buffers.AddMark(2, half / 2, size);
        if (proc->Process(&buffers, &result, 0x80000000u) == 0) {
            char text[1100];
            for (uint64_t w = 0; w < result.WordCount(); ++w) {
                proc->GetLemmaText(result.GetLemma(w, 0), text, sizeof text);
            }
        }
    }
    return 0;
}
