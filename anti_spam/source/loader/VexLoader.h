#pragma once

// The two loader classes, the object holders and the module's two entries.

#include "LoaderInterfaces.h"
#include "VexLoaderBase.h"
#include "oxa/rtl/factory.h"

namespace vex_engine::loader {

class CVexLoaderV1 : public IVexLoader, public CVexLoaderBase {
public:
    using Interfaces = oxa::Interfaces<IVexLoader>;
    explicit CVexLoaderV1(oxa::IServiceLocator* locator) : CVexLoaderBase(locator, static_cast<IVexLoader*>(this)) {}

    oxa::result_t CreateEngine(const BaseLocation& location, oxa::IObject** out) override {
        return CreateFromBase(location, kEngineClass, out);
    }
    // Creation from an update arrives with the update reader.
    oxa::result_t CreateEngineCompiler(const UpdateLocation&, oxa::IObject**) override {
        return oxa::result::NotSupported;
    }
    oxa::result_t CreateLantrel(const BaseLocation& location, oxa::IObject** out) override {
        return CreateFromBase(location, kLantrelClass, out);
    }
    oxa::result_t CreateQuarantine(const BaseLocation& location, oxa::IObject** out) override {
        return CreateFromBase(location, kQuarantineClass, out);
    }
    oxa::result_t DestroyEngine(oxa::IObject* object) override { return DestroyObject(object); }
    oxa::result_t DestroyEngineCompiler(oxa::IObject* object) override { return DestroyObject(object); }
    oxa::result_t DestroyLantrel(oxa::IObject* object) override { return DestroyObject(object); }
    oxa::result_t DestroyQuarantine(oxa::IObject* object) override { return DestroyObject(object); }
};

class CVexLoaderV2 : public IVexLoaderV2, public CVexLoaderBase {
public:
    using Interfaces = oxa::Interfaces<IVexLoaderV2>;
    explicit CVexLoaderV2(oxa::IServiceLocator* locator) : CVexLoaderBase(locator, static_cast<IVexLoaderV2*>(this)) {}

    oxa::result_t SetTraceLevel(int32_t level) override {
        SetLogThreshold(level);
        return code::Ok;
    }
    // The holder-creating operations arrive with the update reader; until then they answer
    // "not supported".
    oxa::result_t CreateEngineObjectHolder(const BaseLocation&, IVexObjectHolder<IVEXEngine>**) override {
        return oxa::result::NotSupported;
    }
    oxa::result_t CreateVexEngineObjectHolderEx(const UpdateLocation&, IVexObjectHolder<IVEXEngineCompiler>**) override {
        return oxa::result::NotSupported;
    }
    oxa::result_t CreateQuarantineObjectHolder(const BaseLocation&,
                                               IVexObjectHolder<quarantine::IVEXQuarantine>**) override {
        return oxa::result::NotSupported;
    }
    oxa::result_t CreateLantrelObjectHolder(const BaseLocation&, IVexObjectHolder<IVEXLantrel>**) override {
        return oxa::result::NotSupported;
    }
    oxa::result_t CreateEngine531ObjectHolder(const BaseLocation&,
                                              IVexObjectHolder<vex_engine531::IVEXEngine>**) override {
        return oxa::result::NotSupported;
    }
    oxa::result_t CreateEngine550ObjectHolder(const BaseLocation&,
                                              IVexObjectHolder<vex_engine550::IVEXEngine>**) override {
        return oxa::result::NotSupported;
    }
    oxa::result_t CreateLantrel554ObjectHolder(const BaseLocation&,
                                               IVexObjectHolder<vex_engine554::IVEXLantrel>**) override {
        return oxa::result::NotSupported;
    }
};

// Holds one wrapper interface; its last release gives the object back to the loader that made it.
template <typename T>
class CVexObjectHolder : public IVexObjectHolder<T>, public oxa::ObjectRootEx<oxa::FullServiceStrategy> {
public:
    using Interfaces = oxa::Interfaces<IVexObjectHolder<T>>;
    explicit CVexObjectHolder(oxa::IServiceLocator* locator) : ObjectRootEx(locator) {}

    ~CVexObjectHolder() {
        if (held_ && loader_) {
            T* held = held_.Detach();
            loader_base_->DestroyObject(held);
        }
        loader_.Reset();
        held_.Reset();
    }

    T* GetObject() override { return held_.get(); }
    T* AccessObject() override { return held_.get(); }

    // Done once by the creating operation, before the holder is handed out.
    void Fill(CVexLoaderV2* loader, T* held) {
        loader_.Reset(static_cast<IVexLoaderV2*>(loader));
        loader_base_ = loader;
        held_.Reset(held);
    }

private:
    oxa::RefPtr<T> held_;
    oxa::RefPtr<IVexLoaderV2> loader_;
    CVexLoaderBase* loader_base_ = nullptr;
};

// A new empty holder; the locator's result of the allocator lookup, or a failure with out untouched.
template <typename T>
oxa::result_t CreateObjectHolder(oxa::IServiceLocator* locator, oxa::Object<CVexObjectHolder<T>, oxa::LocatorObjectFactory>** out) {
    oxa::RefPtr<oxa::IAllocator> allocator;
    const oxa::result_t rc = oxa::GetService(locator, allocator);
    if (oxa::Failed(rc)) return rc;
    if (!allocator) return oxa::result::Unexpected;
    try {
        *out = oxa::NewLocatorObject<CVexObjectHolder<T>>(allocator.get(), locator);
    } catch (...) {
        return oxa::FrameworkExceptionPolicy::TraceCurrentExceptionVia(locator, oxa::kConstructionFailedPrefix);
    }
    return rc;
}

}  // namespace vex_engine::loader
