/*
 * Offers wrapper objects in two forms on top of the creation and destruction code in
 * CVexLoaderBase. The first loader returns the bare object, which the caller gives back through a
 * Destroy operation. The second creates the object, queries it for the wanted interface and puts
 * that into a reference-counted holder, whose destructor gives the object back. A filled holder
 * also keeps a reference to its loader, because that loader must still exist when the object is
 * returned.
 */
#pragma once

// The two loader classes, the object holders and the module's two entries.

#include <type_traits>

#include "DIdavo/vex_log.h"
#include "LoaderInterfaces.h"
#include "VexLoaderBase.h"
#include "oxa/rtl/factory.h"

namespace vex_engine::loader {

class CVexLoaderV1 : public IVexLoader, public CVexLoaderBase {
public:
    using Interfaces = oxa::Interfaces<IVexLoader>;
    // The base receives a pointer to an interface part that is already constructed, since
    // IVexLoader comes first in the base list. The overrides of this class are not in place yet,
    // so the base constructor may keep the pointer but must not call the loader operations through
    // it.
    explicit CVexLoaderV1(oxa::IServiceLocator* locator) : CVexLoaderBase(locator, static_cast<IVexLoader*>(this)) {}

    oxa::result_t CreateEngine(const BaseLocation& location, oxa::IObject** out) override {
        return CreateFromBase(location, kEngineClass, out);
    }
    oxa::result_t CreateEngineCompiler(const UpdateLocation& location, oxa::IObject** out) override {
        return CreateFromUpdate(location, out);
    }
    oxa::result_t CreateLantrel(const BaseLocation& location, oxa::IObject** out) override {
        return CreateFromBase(location, kLantrelClass, out);
    }
    oxa::result_t CreateQuarantine(const BaseLocation& location, oxa::IObject** out) override {
        return CreateFromBase(location, kQuarantineClass, out);
    }
    // The four Destroy operations share one path, so the kind of object plays no part in which of
    // them is called.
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
        // The threshold belongs to the module, not to this object: a level set here also applies
        // to every other loader in it.
        SetLogThreshold(level);
        return code::Ok;
    }
    oxa::result_t CreateEngineObjectHolder(const BaseLocation& location, IVexObjectHolder<IVEXEngine>** out) override {
        return CreateHolder(kHolderRows[0], location, out);
    }
    oxa::result_t CreateVexEngineObjectHolderEx(const UpdateLocation& location,
                                                IVexObjectHolder<IVEXEngineCompiler>** out) override {
        return CreateHolder(kHolderRows[1], location, out);
    }
    oxa::result_t CreateQuarantineObjectHolder(const BaseLocation& location,
                                               IVexObjectHolder<quarantine::IVEXQuarantine>** out) override {
        return CreateHolder(kHolderRows[2], location, out);
    }
    oxa::result_t CreateLantrelObjectHolder(const BaseLocation& location, IVexObjectHolder<IVEXLantrel>** out) override {
        return CreateHolder(kHolderRows[3], location, out);
    }
    oxa::result_t CreateEngine531ObjectHolder(const BaseLocation& location,
                                              IVexObjectHolder<vex_engine531::IVEXEngine>** out) override {
        return CreateHolder(kHolderRows[4], location, out);
    }
    oxa::result_t CreateEngine550ObjectHolder(const BaseLocation& location,
                                              IVexObjectHolder<vex_engine550::IVEXEngine>** out) override {
        return CreateHolder(kHolderRows[5], location, out);
    }
    oxa::result_t CreateLantrel554ObjectHolder(const BaseLocation& location,
                                               IVexObjectHolder<vex_engine554::IVEXLantrel>** out) override {
        return CreateHolder(kHolderRows[6], location, out);
    }

private:
    // What tells the seven holder-creating operations apart; the interface is the holder's.
    struct HolderRow {
        oxa::clsid_t clsid;
        const char* name;  // of the exception line
    };
    // The operations above pick their row by fixed index, so the order matters. Rows 0, 4 and 5
    // create the same class and rows 3 and 6 share another; what differs there is the interface
    // queried afterwards. The class id in row 1 is not read, because an update location takes the
    // branch without one.
    static constexpr HolderRow kHolderRows[] = {
        {kEngineClass, "CreateFromBase"},     {kEngineCompilerClass, "CreateVexEngineObjectHolderEx"},
        {kQuarantineClass, "CreateFromBase"}, {kLantrelClass, "CreateFromBase"},
        {kEngineClass, "CreateFromBase"},     {kEngineClass, "CreateFromBase"},
        {kLantrelClass, "CreateFromBase"},
    };

    template <typename T, typename Location>
    oxa::result_t CreateHolder(const HolderRow& row, const Location& location, IVexObjectHolder<T>** out);
};

// Holds one wrapper interface; its last release gives the object back to the loader that made it.
template <typename T>
class CVexObjectHolder : public IVexObjectHolder<T>, public oxa::ObjectRootEx<oxa::FullServiceStrategy> {
public:
    using Interfaces = oxa::Interfaces<IVexObjectHolder<T>>;
    explicit CVexObjectHolder(oxa::IServiceLocator* locator) : ObjectRootEx(locator) {}

    ~CVexObjectHolder() {
        // A holder that was never filled has nothing to give back and skips this. Otherwise Detach
        // hands the reference over to DestroyObject, so that held_ does not release it a second
        // time.
        if (held_ && loader_) {
            T* held = held_.Detach();
            loader_base_->DestroyObject(held);
        }
        // Dropped only after DestroyObject has returned, since this may be the last reference to
        // the loader that loader_base_ points to.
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
    // The same loader as loader_, kept as its base class because DestroyObject is not part of
    // IVexLoaderV2. It owns nothing and is valid only while loader_ holds its reference.
    CVexLoaderBase* loader_base_ = nullptr;
};

// A new empty holder; the locator's result of the allocator lookup, or a failure with out untouched.
template <typename T>
oxa::result_t CreateObjectHolder(oxa::IServiceLocator* locator, oxa::Object<CVexObjectHolder<T>, oxa::LocatorObjectFactory>** out) {
    oxa::RefPtr<oxa::IAllocator> allocator;
    const oxa::result_t rc = oxa::GetService(locator, allocator);
    if (oxa::Failed(rc)) return rc;
    // A lookup can succeed and still yield no allocator; that becomes a failure here, so success
    // means that out was set.
    if (!allocator) return oxa::result::Unexpected;
    try {
        *out = oxa::NewLocatorObject<CVexObjectHolder<T>>(allocator.get(), locator);
    } catch (...) {
        return oxa::FrameworkExceptionPolicy::TraceCurrentExceptionVia(locator, oxa::kConstructionFailedPrefix);
    }
    return rc;
}

// A wrapper object from a base or an update, its interface T in a new holder that gives the
// object back when its last reference goes. On failure the object is given back at once.
template <typename T, typename Location>
oxa::result_t CVexLoaderV2::CreateHolder(const HolderRow& row, const Location& location, IVexObjectHolder<T>** out) {
    try {
        if (out == nullptr) return code::EmptyArgument;
        oxa::IObject* object = nullptr;
        oxa::result_t rc = code::Ok;
        // Decided at compile time by the location type, so each instantiation contains just the
        // call that accepts its location.
        if constexpr (std::is_same_v<Location, UpdateLocation>) {
            rc = CreateFromUpdate(location, &object);
        } else {
            rc = CreateFromBase(location, row.clsid, &object);
        }
        // Compares with Ok itself instead of using Failed, so any other code ends the operation
        // here, even one that does not count as a failure.
        if (rc != code::Ok) {
            // A failing parent entry leaves an object that was never recorded.
            if (object != nullptr) object->Release();
            return rc;
        }
        oxa::RefPtr<T> queried;
        oxa::RefPtr<IVexObjectHolder<T>> holder;
        try {
            rc = object->QueryInterface(T::iid, queried.OutVoid());
            oxa::Object<CVexObjectHolder<T>, oxa::LocatorObjectFactory>* shell = nullptr;
            if (!oxa::Failed(rc)) rc = CreateObjectHolder(GetServiceLocator(), &shell);
            if (!oxa::Failed(rc)) {
                rc = shell->QueryInterface(IVexObjectHolder<T>::iid, holder.OutVoid());
                // Drops the creation reference whether or not the query worked. After success
                // holder keeps the shell alive; after a failure the shell can go at once, and
                // being still empty it does not touch the object.
                shell->Release();
            }
        } catch (...) {
            // The interface references go first, so that no pointer into the object is left here
            // when DestroyObject takes it back. The rethrow then reaches the outer handler, which
            // logs a standard exception and turns it into a result code.
            queried.Reset();
            holder.Reset();
            DestroyObject(object);
            throw;
        }
        if (oxa::Failed(rc)) {
            queried.Reset();
            holder.Reset();
            DestroyObject(object);
            return rc;
        }
        // The downcast holds because the interface was queried from a shell of exactly this type.
        // Filling comes after the last step that can fail, so on the failure paths above the
        // object is given back by this method alone and not by the holder as well.
        static_cast<CVexObjectHolder<T>*>(holder.get())->Fill(this, queried.get());
        // The creation reference is no longer needed: from here the interface in the holder keeps
        // the object alive, and the holder's destructor returns it.
        object->Release();
        *out = holder.Detach();
        return code::Ok;
    } catch (const std::exception& e) {
        vex_log(VEX_LOG_ERROR, "Exception in (%hs), content (%hs)", row.name, e.what());
        return code::StdException;
    }
}

}  // namespace vex_engine::loader
