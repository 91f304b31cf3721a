#include "EngineState.h"

#include <mutex>

#include "EngineBinding.h"
#include "MethodResult.h"

namespace vex_engine {

namespace {

std::mutex g_mutex;
int g_users = 0;    // objects whose Init succeeded
int g_objects = 0;  // engine and compiler objects alive
VEXAllocator g_record{};
oxa::IAllocator* g_record_allocator = nullptr;

}  // namespace

EngineStateUser::EngineStateUser() {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_objects;
}

EngineStateUser::~EngineStateUser() {
    oxa::IAllocator* allocator = nullptr;
    bool last_object = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (counted_ && --g_users == 0) {
            VEXEngineDestroy();
            allocator = g_record_allocator;
            g_record_allocator = nullptr;
            g_record = VEXAllocator{};
        }
        last_object = --g_objects == 0;
    }
    if (allocator != nullptr)
        allocator->Release();
    // No object is left to have supplied the tracer, and nothing writes without one.
    if (last_object)
        SetProcessTracer(nullptr);
}

int EngineStateUser::Create(const VEXAllocator* record, VEXLogCallback log, const char* service_dir,
                            oxa::IAllocator* own) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_users > 0) {
        const int rc = VEXEngineCreate(record, log, service_dir);
        if (rc == 0 && !counted_) {
            counted_ = true;
            ++g_users;
        }
        return rc;
    }
    // The binding keeps the record's address, so it gets one that outlives this object.
    if (record != nullptr)
        g_record = *record;
    const int rc = VEXEngineCreate(record != nullptr ? &g_record : nullptr, log, service_dir);
    if (rc != 0)
        return rc;
    if (record != nullptr && own != nullptr && record->user == own) {
        own->AddRef();
        g_record_allocator = own;
    }
    counted_ = true;
    g_users = 1;
    return rc;
}

}  // namespace vex_engine
