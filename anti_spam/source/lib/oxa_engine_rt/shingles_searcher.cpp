/*
 * Answers the index operations with a fixed success code and builds the object that gives these
 * answers. Creation goes from class id to factory to instance, and each step hands over a counted
 * reference that its receiver must release. CreateShinglesWriter walks that chain, opens the
 * object through its storage interface at the path made from the bases directory, and passes out
 * the writer interface at the end.
 */
#include "oxa_engine_rt/shingles_searcher.h"

#include "DIdavo/vex_log.h"
#include "oxa/rtl/conversion.h"

namespace darod {

// Ids left in the caller's vector by an earlier query would read as matches, so it is emptied even
// though nothing is searched.
result_t ShinglesSearcherStub::MatchAny(const ShingleVector&, ShingleVector& results) {
    results.clear();
    return kSearchOk;
}

result_t ShinglesSearcherStub::MatchAtLeast(const ShingleVector&, uint32_t, ShingleVector& results) {
    results.clear();
    return kSearchOk;
}

result_t ShinglesSearcherStub::AddData(const ShingleVector&, uint32_t) {
    return kSearchOk;
}
result_t ShinglesSearcherStub::RemoveData(uint32_t) {
    return kSearchOk;
}
result_t ShinglesSearcherStub::Commit() {
    return kSearchOk;
}
result_t ShinglesSearcherStub::OpenReader(const char16_t*) {
    return kSearchOk;
}
result_t ShinglesSearcherStub::OpenWriter(const char16_t*, bool) {
    return kSearchOk;
}
result_t ShinglesSearcherStub::Close() {
    return kSearchOk;
}

result_t ShinglesSearcherModule::GetObjectFactory(oxa::IServiceLocator* locator, oxa::clsid_t class_id,
                                                  void** out) {
    if (class_id == kShinglesSearcherClassId)
        return CreateFactory(locator, oxa::IObjectFactory::iid, out);
    *out = nullptr;
    return oxa::result::NotImplemented;
}

result_t ShinglesSearcherModule::CreateFactory(oxa::IServiceLocator* locator, iid_t iid, void** out) {
    oxa::Object<ShinglesSearcherFactory>* factory = nullptr;
    try {
        factory = new oxa::Object<ShinglesSearcherFactory>();
    } catch (...) {
        // The exception stops here and leaves as a result code, so callers need to check only the
        // returned value.
        return oxa::TraceCurrentExceptionOnObject(locator, oxa::kConstructionFailedPrefix);
    }
    const result_t query = factory->QueryInterface(iid, out);
    // Drops the creation reference on both outcomes. After a successful query the caller's
    // reference keeps the factory alive; after a failed one this release destroys it.
    factory->Release();
    return query;
}

result_t MakeShinglesIndexPath(const TEString<char>& bases_directory, oxa::u16string_t& path) {
    TEString<char> joined(bases_directory);
    const int64_t length = joined.Length();
    // Guards the index length - 1: an empty directory skips the separator and gives the relative
    // path "lucene".
    if (length > 0) {
        const char last = joined.Data()[length - 1];
        if (last != '/' && last != '\\')
            joined.AppendOrThrow("/", 1);
    }
    joined.AppendOrThrow("lucene", 6);
    return oxa::Utf8ToUtf16Converter::AppendTo(joined.Data(), joined.Data() + joined.Length(), path, 0);
}

namespace {

constexpr char kOperation[] = "CreateShinglesWriter";

template <typename T>
void ReleaseIf(T*& object) {
    if (object != nullptr)
        object->Release();
    object = nullptr;
}

}  // namespace

result_t CreateShinglesWriter(const ShinglesWriterRequest& request, ISearchWriter** out) {
    oxa::IObjectFactory* factory = nullptr;
    ISearchWriter* object = nullptr;
    ISerializable* storage = nullptr;
    result_t rc = ShinglesSearcherModule::GetObjectFactory(request.locator, kShinglesSearcherClassId,
                                                           reinterpret_cast<void**>(&factory));
    if (rc < 0) {
        vex_log_error("%hs: can't create shingles searcher factory,result = %d", kOperation, rc);
        return rc;
    }
    rc = factory->CreateInstance(request.locator, ISearchWriter::iid, reinterpret_cast<void**>(&object));
    // The instance does not need its factory any more, so the factory goes before the code is
    // examined and neither branch has to release it.
    ReleaseIf(factory);
    if (rc < 0) {
        vex_log_error("%hs: can't create shingles searcher instance,result = %d", kOperation, rc);
        ReleaseIf(object);
        return rc;
    }
    rc = object->QueryInterface(ISerializable::iid, reinterpret_cast<void**>(&storage));
    if (rc < 0) {
        vex_log_error("%hs: no serializable interface provided,result = %d", kOperation, rc);
        ReleaseIf(object);
        return rc;
    }
    oxa::u16string_t path;
    rc = MakeShinglesIndexPath(TEString<char>(vex_get_allocator(), request.bases_directory, -1), path);
    if (rc < 0) {
        vex_log_error("%hs: can't convert string,result = %d", kOperation, rc);
        ReleaseIf(storage);
        ReleaseIf(object);
        return rc;
    }
    // The stub succeeds with kSearchOk, 0x20000000, which is positive but not zero; testing for rc
    // != 0 here would turn success into failure.
    rc = storage->OpenWriter(path.c_str(), request.create);
    ReleaseIf(storage);
    if (rc < 0) {
        vex_log_error("%hs: can't open search writer,result = %d", kOperation, rc);
        ReleaseIf(object);
        return rc;
    }
    // The query takes a reference for the caller, so releasing the local one below leaves the
    // writer alive with exactly that reference.
    object->QueryInterface(ISearchWriter::iid, reinterpret_cast<void**>(out));
    ReleaseIf(object);
    return 0;
}

}  // namespace darod
