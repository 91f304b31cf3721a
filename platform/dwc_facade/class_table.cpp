/*
 * Turns a class id into an object factory: five ids pick a creator function from the caller's
 * WorkingClasses, the ids of a fixed table get a plain object that answers one interface, and
 * other ids are refused. GetObjectFactory makes that choice and MakeFactory builds the Factory,
 * whose CreateInstance later runs the creator or makes a PlainObject. Factories and objects are
 * handed out in the same way: the new one starts with one reference, the interface query adds the
 * caller's, and the maker then releases its own.
 */
#include "dwc_facade/class_table.h"

#include <atomic>

#include "cloud_client/dwc_client.h"
#include "oxa/rtl/module_lock.h"

namespace dwc_facade {
namespace {

// Stands for a class whose operations nobody calls: it answers its one interface id and 0.
class PlainObject final : public oxa::IObject {
public:
    explicit PlainObject(oxa::iid_t id) : id_(id) {}

    uint32_t AddRef() override { return references_.fetch_add(1) + 1; }
    uint32_t Release() override {
        // Kept in a local because the member no longer exists after delete this.
        const uint32_t left = references_.fetch_sub(1) - 1;
        if (left == 0)
            delete this;
        return left;
    }
    oxa::result_t QueryInterface(oxa::iid_t id, void** out) override {
        if (id != 0 && id != id_) {
            *out = nullptr;
            return oxa::result::InterfaceNotSupported;
        }
        *out = static_cast<oxa::IObject*>(this);
        AddRef();
        return oxa::result::NoError;
    }

private:
    // Private, so only Release can end an object; one on the stack would not compile.
    ~PlainObject() = default;

    oxa::detail::ObjectModuleAutoLock live_;
    std::atomic<uint32_t> references_{1};
    oxa::iid_t id_;
};

class Factory : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public oxa::IObjectFactory {
public:
    using Interfaces = oxa::Interfaces<oxa::IObjectFactory>;
    // `create` null: a plain object answering `plain_id`.
    Factory(CreateFunction create, oxa::iid_t plain_id) : create_(create), plain_id_(plain_id) {}

    oxa::result_t CreateInstance(oxa::IServiceLocator* locator, oxa::iid_t id, void** out) override {
        *out = nullptr;
        oxa::IObject* object = nullptr;
        if (create_ != nullptr) {
            const oxa::result_t rc = create_(locator, &object);
            if (oxa::Failed(rc))
                return rc;
        } else {
            try {
                object = new PlainObject(plain_id_);
            } catch (...) {
                return oxa::TraceCurrentExceptionVia(locator, oxa::kConstructionFailedPrefix);
            }
        }
        const oxa::result_t rc = object->QueryInterface(id, out);
        // Drops the creation reference. A plain object counts 1, 2, 1 when the query succeeds;
        // when the id is refused it goes from 1 to 0 and is deleted here.
        object->Release();
        return rc;
    }

private:
    CreateFunction create_;
    oxa::iid_t plain_id_;
};

struct PlainClass {
    oxa::clsid_t clsid;
    oxa::iid_t id;
};

// Classes may share an interface id, as two do with 0x89aab616, but class ids must differ: the
// search does not stop at a match, so the last one would win.
constexpr PlainClass kPlainClasses[] = {
    {0x9ee11d29, 0xb90338b2}, {0x1290b372, 0x747f0fde}, {0x15902eec, 0xd96cea39}, {0x0cb6a5c5, 0x3e9edef6},
    {0xede8b8b2, 0x89aab616}, {0x59b7b6f6, 0x89aab616}, {0xb231fc19, 0xa791ce78}, {0xb280667a, 0x2702a491},
};

}  // namespace

oxa::result_t GetObjectFactory(const WorkingClasses& classes, oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                               oxa::IObjectFactory** out) {
    *out = nullptr;
    CreateFunction create = nullptr;
    // 0 doubles as the mark for "not found", so no table entry may carry interface id 0.
    oxa::iid_t plain_id = 0;
    switch (clsid) {
        case dwc::kCloudClientClassId: create = classes.cloud_client; break;
        case dwc::kUrlReputationClassId: create = classes.url_reputation; break;
        case dwc::kPermissionProviderClassId: create = classes.permissions; break;
        case dwc::kStatisticsClassId: create = classes.statistics; break;
        case dwc::kClientFacadeClassId: create = classes.client_facade; break;
        default:
            for (const PlainClass& plain : kPlainClasses) {
                if (plain.clsid == clsid)
                    plain_id = plain.id;
            }
            if (plain_id == 0)
                return oxa::result::NotImplemented;
    }
    return MakeFactory(locator, create, plain_id, out);
}

oxa::result_t MakeFactory(oxa::IServiceLocator* locator, CreateFunction create, oxa::iid_t plain_id,
                          oxa::IObjectFactory** out) {
    *out = nullptr;
    oxa::Object<Factory>* factory = nullptr;
    try {
        factory = new oxa::Object<Factory>(create, plain_id);
    } catch (...) {
        return oxa::TraceCurrentExceptionVia(locator, oxa::kConstructionFailedPrefix);
    }
    const oxa::result_t rc = factory->QueryInterface(oxa::IObjectFactory::iid, reinterpret_cast<void**>(out));
    factory->Release();
    return rc;
}

}  // namespace dwc_facade
