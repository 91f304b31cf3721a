/*
 * Serves an XML document as the updater's persistent storage, and supplies a small service with
 * fixed answers. The storage object loads the document once, in its constructor, through the
 * locator's loader, and then passes each storage call to the loaded root unchanged. Construction
 * either yields a usable object or throws, so the forwarding methods need no check of their own.
 */
#include "updater/persistent_storage.h"

#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/object_impl.h"
#include "oxa/serialization/xml_storage.h"
#include "updater/updater_text.h"
#include "updater_environment.h"

namespace vexsdk::updater_impl {
namespace {

using ::updater::IPersistentStorage;

// A wrapper that adds only the interface identity: arguments, results and error codes are those of
// inner_.
class PersistentStorage : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public IPersistentStorage {
public:
    using Interfaces = oxa::Interfaces<IPersistentStorage>;

    PersistentStorage(oxa::IServiceLocator* locator, const std::string& path) : locator_(locator) {
        oxa::RefPtr<oxa::IXmlStorageLoader> loader;
        oxa::result_t rc = oxa::GetService(locator, loader);
        // A lookup that succeeds but gives no loader is also refused, so rc in the exception can
        // be a success code.
        if (oxa::Failed(rc) || !loader) {
            throw oxa::GetInterfaceException(oxa::IXmlStorageLoader::iid, __FILE__, __LINE__, rc);
        }
        // The path is taken as UTF-8; a path that cannot be converted throws here, before the
        // loader is called.
        const oxa::u16string_t wide = ToU16(path);
        rc = loader->LoadFile(&wide, false, inner_.Out());
        // Throwing here keeps an object without a loaded document from reaching a caller.
        if (oxa::Failed(rc)) throw oxa::CheckResultFailedException(__FILE__, __LINE__, rc);
    }
    virtual ~PersistentStorage() = default;

    // The node handed out comes straight from inner_ and is not wrapped, so the calls made on it
    // bypass this object. OpenNode and OpenNodeByIndex work the same way.
    oxa::result_t CreateNode(const char* name, oxa::IStorage** out) override { return inner_->CreateNode(name, out); }
    oxa::result_t DeleteNode(const char* name) override { return inner_->DeleteNode(name); }
    oxa::result_t OpenNode(const char* name, oxa::IStorage** out) override { return inner_->OpenNode(name, out); }
    oxa::result_t GetName(char* buffer, uint32_t* length) override { return inner_->GetName(buffer, length); }
    oxa::result_t GetNodeCount(uint32_t* count) override { return inner_->GetNodeCount(count); }
    oxa::result_t GetNodeName(uint32_t index, char* buffer, uint32_t* length) override {
        return inner_->GetNodeName(index, buffer, length);
    }
    oxa::result_t OpenNodeByIndex(uint32_t index, oxa::IStorage** out) override {
        return inner_->OpenNodeByIndex(index, out);
    }
    oxa::result_t GetValueCount(uint32_t* count) override { return inner_->GetValueCount(count); }
    oxa::result_t GetValueName(uint32_t index, char* buffer, uint32_t* length) override {
        return inner_->GetValueName(index, buffer, length);
    }
    oxa::result_t WriteValue(const char* name, const oxa::Value* value, oxa::IValueTextConverter* converter) override {
        return inner_->WriteValue(name, value, converter);
    }
    oxa::result_t ReadValue(const char* name, oxa::Value* value, oxa::IValueTextConverter* converter) override {
        return inner_->ReadValue(name, value, converter);
    }
    oxa::result_t ReadValueByIndex(uint32_t index, oxa::Value* value, oxa::IValueTextConverter* converter) override {
        return inner_->ReadValueByIndex(index, value, converter);
    }
    // Runs only when a caller asks for it; neither the write methods nor the destructor of this
    // class call it.
    oxa::result_t Flush() override { return inner_->Flush(); }

private:
    oxa::RefPtr<oxa::IServiceLocator> locator_;
    // Declared after locator_ and so released before it: the document goes while the locator is
    // still held.
    oxa::RefPtr<oxa::IStorage> inner_;
};

// The three operations ignore their argument, null included, and keep no state, so the answers do
// not depend on the order or number of calls.
class StubService : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public ::updater::IUpdaterStubService {
public:
    using Interfaces = oxa::Interfaces<::updater::IUpdaterStubService>;

    explicit StubService(oxa::IServiceLocator* locator) : locator_(locator) {}
    virtual ~StubService() = default;

    oxa::result_t First(const void*) override { return oxa::result::NoError; }
    oxa::result_t Second(const void*) override { return oxa::result::NotMatched; }
    oxa::result_t Third(const void*) override { return oxa::result::NotSupported; }

private:
    oxa::RefPtr<oxa::IServiceLocator> locator_;
};

}  // namespace

std::string PersistentStoragePath(const std::string& bases_dir) {
    return JoinUpdaterPath(bases_dir, "persistent_storage.xml");
}

oxa::RefPtr<IPersistentStorage> CreatePersistentStorage(oxa::IServiceLocator* locator, const std::string& path) {
    // Adopt takes over the reference the new object starts with. If the constructor throws, the
    // exception passes to the caller and no object remains.
    return oxa::RefPtr<IPersistentStorage>::Adopt(new oxa::Object<PersistentStorage>(locator, path));
}

oxa::RefPtr<::updater::IUpdaterStubService> CreateUpdaterStubService(oxa::IServiceLocator* locator) {
    return oxa::RefPtr<::updater::IUpdaterStubService>::Adopt(new oxa::Object<StubService>(locator));
}

}  // namespace vexsdk::updater_impl
