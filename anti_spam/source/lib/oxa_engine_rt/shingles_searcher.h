#pragma once

// The built-in shingles searcher. The local shingles index is not built in this engine
// generation: the class answers every operation with success and does nothing, so the code that
// creates, opens and feeds the index keeps working. It is reached only through
// ShinglesSearcherModule with the host's locator; it is not exported nor registered anywhere.

#include <cstdint>

#include "DIdavo/EString.h"
#include "oxa/rtl/factory.h"
#include "oxa/rtl/object.h"
#include "oxa/rtl/object_impl.h"
#include "oxa/rtl/service_strategy.h"
#include "oxa/rtl/string.h"
#include "oxa/rtl/vector.h"
#include "oxa_engine_rt/engine_trace.h"

namespace darod {

using oxa::iid_t;
using oxa::result_t;
using ShingleVector = oxa::vector_t<uint32_t>;

// Success answer of the index operations.
inline constexpr result_t kSearchOk = 0x20000000;

struct ISearcher : oxa::IObject {
    static constexpr iid_t iid = 0xE71F8945;
    using base_interface = oxa::IObject;

    // Fills `results` with the ids of the documents that share shingles with the query.
    virtual result_t MatchAny(const ShingleVector& query, ShingleVector& results) = 0;
    virtual result_t MatchAtLeast(const ShingleVector& query, uint32_t minimum, ShingleVector& results) = 0;

protected:
    ~ISearcher() = default;
};

struct ISearchWriter : oxa::IObject {
    static constexpr iid_t iid = 0x53346AC3;
    using base_interface = oxa::IObject;

    virtual result_t AddData(const ShingleVector& shingles, uint32_t document_id) = 0;
    virtual result_t RemoveData(uint32_t document_id) = 0;
    virtual result_t Commit() = 0;

protected:
    ~ISearchWriter() = default;
};

struct ISerializable : oxa::IObject {
    static constexpr iid_t iid = 0x865C4B55;
    using base_interface = oxa::IObject;

    virtual result_t OpenReader(const char16_t* path) = 0;
    virtual result_t OpenWriter(const char16_t* path, bool create) = 0;
    virtual result_t Close() = 0;

protected:
    ~ISerializable() = default;
};

inline constexpr oxa::clsid_t kShinglesSearcherClassId = 0x245E4BF1;

class ShinglesSearcherStub : public ISearcher,
                             public ISerializable,
                             public ISearchWriter,
                             public oxa::ObjectRootEx<oxa::FullServiceStrategyT<oxa::EngineExceptionPolicy>> {
public:
    using Interfaces = oxa::Interfaces<ISearcher, ISerializable, ISearchWriter>;

    explicit ShinglesSearcherStub(oxa::IServiceLocator* locator) : ObjectRootEx(locator) {}

    result_t MatchAny(const ShingleVector& query, ShingleVector& results) override;
    result_t MatchAtLeast(const ShingleVector& query, uint32_t minimum, ShingleVector& results) override;
    result_t AddData(const ShingleVector& shingles, uint32_t document_id) override;
    result_t RemoveData(uint32_t document_id) override;
    result_t Commit() override;
    result_t OpenReader(const char16_t* path) override;
    result_t OpenWriter(const char16_t* path, bool create) override;
    result_t Close() override;

protected:
    ~ShinglesSearcherStub() = default;
};

using ShinglesSearcherFactory =
    oxa::GenericObjectFactory<ShinglesSearcherStub, oxa::LocatorObjectFactory, oxa::EngineExceptionPolicy>;

struct ShinglesSearcherModule {
    // The factory of the searcher class; any other class id gives NotImplemented and null.
    static result_t GetObjectFactory(oxa::IServiceLocator* locator, oxa::clsid_t class_id, void** out);
    // A new factory queried for `iid`; it dies at once when the query fails.
    static result_t CreateFactory(oxa::IServiceLocator* locator, iid_t iid, void** out);
};

// bases_directory joined with "lucene", as UTF-16 into `path`: 0, InvalidArgument when the
// joined text is not UTF-8 (path unchanged), or OutOfMemory.
result_t MakeShinglesIndexPath(const TEString<char>& bases_directory, oxa::u16string_t& path);

struct ShinglesWriterRequest {
    oxa::IServiceLocator* locator;
    const char* bases_directory;  // may be null
    bool create;
};

// The index writer the rule compiler feeds; failures are logged and returned.
result_t CreateShinglesWriter(const ShinglesWriterRequest& request, ISearchWriter** out);

}  // namespace darod
