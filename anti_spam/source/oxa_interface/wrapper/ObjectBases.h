#pragma once

// What every wrapper object is built of: the framework root that takes allocator, tracer and
// service locator from the creating locator (the engine generation's exceptions when one cannot
// be had), and the parent holder and globals initialiser the loader fills in.

#include "DIdavo/VEXAllocator.h"
#include "GlobalContext.h"
#include "WrapperInterfaces.h"
#include "oxa/rtl/factory.h"
#include "oxa/rtl/service_strategy.h"
#include "oxa_engine_rt/engine_trace.h"

namespace vex_engine {

using ObjectRoot = oxa::ObjectRootEx<oxa::FullServiceStrategyT<oxa::EngineExceptionPolicy>>;

constexpr const char* kConstructionFailed = oxa::kConstructionFailedPrefix;

// Keeps the parent the loader hands over; a second parent replaces (and releases) the first.
class CParentHolder : public IParentHolder {
public:
    virtual ~CParentHolder();
    void SetParentObject(oxa::IObject* parent) override;

private:
    oxa::IObject* parent_ = nullptr;
};

// The loader writes its record's address into `globals` after querying this interface.
class CGlobalsInitializer : public vex_engine554::IGlobalsInitializer {
public:
    const EngineGlobalsRecord* globals = nullptr;
};
static_assert(sizeof(CGlobalsInitializer) == 2 * sizeof(void*));

// A new object of Impl in the shell, through the locator's allocator, holding one reference. No
// memory throws std::bad_alloc for the operation's boundary; a locator without allocator gives its
// code, and a failed construction its framework code after the line through the locator's tracer.
template <typename Impl>
oxa::result_t NewObject(oxa::IServiceLocator* locator, oxa::Object<Impl, oxa::LocatorObjectFactory>** out) {
    using Shell = oxa::Object<Impl, oxa::LocatorObjectFactory>;
    oxa::RefPtr<oxa::IAllocator> allocator;
    const oxa::result_t rc = oxa::GetService(locator, allocator);
    if (rc < 0)
        return rc;
    if (!allocator)
        return oxa::result::Unexpected;
    void* memory = allocator->Allocate(sizeof(Shell));
    if (memory == nullptr)
        throw std::bad_alloc();
    try {
        *out = new (memory) Shell(locator);
    } catch (...) {
        allocator->Free(memory);
        return oxa::TraceCurrentExceptionOnObject(locator, kConstructionFailed);
    }
    return oxa::result::NoError;
}

}  // namespace vex_engine
