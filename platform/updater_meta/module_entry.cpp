// The two exports of libupdater_meta: the one metadata object the SDK publishes. The stand-in
// keeps no metadata of its own.
#include "oxa/rtl/factory.h"
#include "oxa/rtl/object_impl.h"
#include "vex_export.h"

namespace {

constexpr oxa::clsid_t kMetaObjectClass = 0xF28A03B7;

struct IMetaObject : oxa::IObject {
    static constexpr oxa::iid_t iid = 0xA53230CB;
    using base_interface = oxa::IObject;

protected:
    ~IMetaObject() = default;
};

class MetaObject : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public IMetaObject {
public:
    using Interfaces = oxa::Interfaces<IMetaObject>;
    explicit MetaObject(oxa::IServiceLocator*) {}
    virtual ~MetaObject() = default;
};

oxa::result_t HandOutMeta(oxa::IServiceLocator* locator, oxa::IObjectFactory** out) {
    return oxa::HandOutFactory<oxa::GenericObjectFactory<MetaObject, oxa::SimpleObjectFactory>>(locator, out);
}

const oxa::ClassEntry kClasses[] = {{kMetaObjectClass, HandOutMeta}};

}  // namespace

VEX_EXPORT_C uint32_t oxaGetObjectFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                          oxa::IObjectFactory** out) {
    return oxa::GetObjectFactoryFromTable(kClasses, locator, clsid, out);
}

VEX_EXPORT_C uint32_t oxaCanUnloadModule() { return oxa::CanUnloadModule(); }
