#pragma once

// The objects the updater modules hand out only to be published: an interface of their id with no
// operations, and the module entry row that makes them (and any other class of the module).

#include "oxa/rtl/factory.h"
#include "oxa/rtl/object_impl.h"

namespace updater {

template <oxa::iid_t Id>
struct IPlain : oxa::IObject {
    static constexpr oxa::iid_t iid = Id;
    using base_interface = oxa::IObject;

protected:
    ~IPlain() = default;
};

template <oxa::iid_t Id>
class PlainObject : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public IPlain<Id> {
public:
    using Interfaces = oxa::Interfaces<IPlain<Id>>;
    explicit PlainObject(oxa::IServiceLocator*) {}
    virtual ~PlainObject() = default;
};

// A heap factory of Impl, whose constructor takes the creation locator.
template <typename Impl>
oxa::result_t HandOutHeapFactory(oxa::IServiceLocator* locator, oxa::IObjectFactory** out) {
    return oxa::HandOutFactory<oxa::GenericObjectFactory<Impl, oxa::SimpleObjectFactory>>(locator, out);
}

}  // namespace updater
