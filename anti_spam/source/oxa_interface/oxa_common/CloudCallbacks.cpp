#include "CloudCallbacks.h"

// Stand-ins until the real-time glue brings the cloud client facade's calls: without a facade the
// answer is "service missing".

int OXACloudTransportCallback(void*, VEXAllocator*, unsigned, const char*, size_t, CloudResponse*) {
    return 1;
}

int OXACloudTransportNotifyCallback(void*, const char*, size_t) {
    return 1;
}
