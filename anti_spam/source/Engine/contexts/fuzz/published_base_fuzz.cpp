// The reader of the bases the real-time delivery library publishes, over arbitrary files.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "BaseLayout.h"
#include "DIdavo/vex_log.h"
#include "ProviderProxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string directory = [] {
        vex_set_log_level(VEX_LOG_QUIET);
        char path[] = "/tmp/vex-published-fuzz-XXXXXX";
        return std::string(mkdtemp(path));
    }();
    static lantrel::UpdaterProxyImpl* updater = [] {
        auto* u = new lantrel::UpdaterProxyImpl(vex_default_allocator());
        u->Init(directory.c_str());
        return u;
    }();
    // A new file renamed over the old one, as the delivery library publishes.
    const std::string next = directory + "/next";
    FILE* file = fopen(next.c_str(), "wb");
    if (file == nullptr) return 0;
    fwrite(data, 1, size, file);
    fclose(file);
    rename(next.c_str(), (directory + "/positive.base").c_str());
    lantrel::OnlineDb positive{}, negative{};
    if (updater->GetNewOnlineDb(&positive, &negative) == 0 && positive.storage != nullptr) {
        fstorage_find_section(positive.storage, kSectionVersionInfo);
    }
    return 0;
}
