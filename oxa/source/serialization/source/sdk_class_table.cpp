/*
 * Ties class ids to the functions that create the serializers, their services, the storage classes
 * and the keyed object store factory. A lookup finds the row for a class id, the row's function
 * hands out a RowFactory built around one creation function, and that factory then makes instances
 * on request.
 */
#include "oxa/serialization/sdk_class_table.h"

#include "oxa/rtl/factory.h"
#include "oxa/serialization/keyed_object_store.h"
#include "oxa/serialization/serializer_services.h"
#include "oxa/serialization/text_tree_storage.h"
#include "oxa/serialization/values_free_storage_adapter.h"
#include "oxa/serialization/xml_storage.h"

namespace oxa {
namespace {

using CreateFunction = result_t (*)(IServiceLocator* locator, iid_t id, void** out);

// The factory of one row: its creation function decides where the instance's memory comes from
// (the serializers and their services: the heap; the storages' creators: the locator's allocator).
template <CreateFunction Create>
class RowFactory : public ObjectRootEx<NoServiceStrategy>, public IObjectFactory {
public:
    using Interfaces = oxa::Interfaces<IObjectFactory>;

    // The output is cleared before the call, so the caller finds null there if the creation
    // function fails without writing it.
    result_t CreateInstance(IServiceLocator* locator, iid_t id, void** out) override {
        if (!out) return result::InvalidArgument;
        *out = nullptr;
        return Create(locator, id, out);
    }
};

// The creation function is a template argument, so each row needs only a plain function pointer
// and no data of its own.
template <CreateFunction Create>
result_t HandOutRow(IServiceLocator* locator, IObjectFactory** out) {
    return HandOutFactory<RowFactory<Create>>(locator, out);
}

// A new class needs one row here, with a creation function of the CreateFunction signature.
const ClassEntry kSdkClasses[] = {
    {kBinarySerializerClassId, HandOutRow<CreateRegistryBinarySerializer>},
    {kStorageSerializerClassId, HandOutRow<CreateRegistryStorageSerializer>},
    {kBinarySerializerServiceClassId, HandOutRow<CreateBinarySerializerService>},
    {kStorageSerializerServiceClassId, HandOutRow<CreateStorageSerializerService>},
    {kTextTreeStorageFactoryClassId, HandOutRow<CreateTextTreeStorageFactory>},
    {kXmlStorageLoaderClassId, HandOutRow<CreateXmlStorageLoader>},
    {kXmlStorageFactoryClassId, HandOutRow<CreateXmlStorageFactory>},
    {kKeyedObjectStoreFactoryClassId, HandOutRow<CreateKeyedObjectStoreFactory>},
    {kValuesFreeStorageAdapterFactoryClassId, HandOutRow<CreateValuesFreeStorageAdapterFactory>},
};

}  // namespace

uint32_t GetSdkObjectFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) {
    return GetObjectFactoryFromTable(kSdkClasses, locator, clsid, out);
}

}  // namespace oxa
