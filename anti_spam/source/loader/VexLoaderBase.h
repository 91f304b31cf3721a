#pragma once

// The common part of both loader objects: it finds the wrapper library a base names, opens it
// once per created object, creates the object and gives it back.

#include <cstdint>
#include <string>
#include <vector>

#include "GContextHolder.h"
#include "LoaderInterfaces.h"
#include "cloud_records/VexDllInfo.h"
#include "oxa/rtl/service_strategy.h"

namespace vex_engine::loader {

class CVexLoaderBase : public oxa::ObjectRootEx<oxa::FullServiceStrategy> {
public:
    // `owner` is the full loader object, the parent of every object it creates.
    CVexLoaderBase(oxa::IServiceLocator* locator, oxa::IObject* owner);
    virtual ~CVexLoaderBase();

    oxa::result_t CreateFromBase(const BaseLocation& location, oxa::clsid_t clsid, oxa::IObject** out);
    oxa::result_t ReadPluginsInfoFromBase(const char16_t* path, dwc::VexPluginsInformation* info);
    oxa::result_t CreateDllInstance(const char16_t* path, oxa::clsid_t clsid, oxa::IObject** out);
    // The base compiler of the update's own wrapper, extracted into the temporary folder.
    oxa::result_t CreateFromUpdate(const UpdateLocation& location, oxa::IObject** out);
    oxa::result_t ReadPluginsInfoFromUpdate(const char16_t* directory, dwc::VexPluginsInformation* info);
    oxa::result_t CreateFromUpdateImpl(const UpdateLocation& location, const dwc::VexPluginsInformation& info,
                                       oxa::IObject** out);
    // Consumes the caller's reference to the object, whoever made it.
    oxa::result_t DestroyObject(oxa::IObject* object);

    GContext* context() const { return context_; }
    size_t instance_count() const { return instances_.size(); }

private:
    struct Instance {
        oxa::IObject* object;  // the caller's reference, empty once given back
        void* library;
    };

    oxa::result_t DestroyDllInstance(oxa::IObject* object);
    std::vector<Instance>::iterator FindInstance(oxa::IObject* object);
    void Trace(int32_t level, const char* text, const std::string& tail = {}) const;

    std::vector<Instance> instances_;
    oxa::IObject* owner_;
    GContextHolder context_holder_;
    GContext* context_ = nullptr;
};

}  // namespace vex_engine::loader
