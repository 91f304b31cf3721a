#pragma once

// The records the HTTP client exchanges with its callers. Each is described to the framework's
// serialisation by type id, so a host can copy, create, destroy and serialise them by that id.

#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"
#include "oxa/rtl/vector.h"
#include "oxa/serialization/metadata.h"

namespace netweave {

namespace record_ids {
inline constexpr uint32_t HttpHeaderItem = 0x5d597f27;
inline constexpr uint32_t HttpProgressInfo = 0x34f5abcc;
inline constexpr uint32_t HttpRequestInfo = 0x85dd291f;
inline constexpr uint32_t HttpRequestParams = 0xa4021dfc;
inline constexpr uint32_t HttpResponseParams = 0xff6ff06f;
inline constexpr uint32_t HttpsEncryptionInfo = 0x608519cc;
inline constexpr uint32_t HttpAuthorizationSettings = 0x7ed0b3d0;
inline constexpr uint32_t HttpProxyBasicAuthorization = 0x0849e04e;
inline constexpr uint32_t HttpProxyNtlmAuthorization = 0x35965149;
inline constexpr uint32_t HttpProxySettings = 0x851dac0b;
}  // namespace record_ids

// A reference to a described record that owns what it points at: a copy clones the record through
// its class operations with the same allocator, so no two holders ever share one object, and each
// destroys and frees its own. Laid out as the framework's class-pointer field.
class RecordRef : public oxa::ClassPointerField {
public:
    RecordRef() : ClassPointerField{nullptr, nullptr, nullptr} {}
    RecordRef(const RecordRef& other);
    RecordRef& operator=(const RecordRef& other);
    ~RecordRef() { Reset(); }

    // Takes over `record`, made through `allocator` (the reference keeps one reference on it).
    void Adopt(void* record, const oxa::ClassDescription* cls, oxa::IAllocator* allocator);
    // A new clone of `source` made through `allocator`; throws std::bad_alloc when it gives no memory.
    void CopyFrom(const void* source, const oxa::ClassDescription* cls, oxa::IAllocator* allocator);
    void Reset();

    bool empty() const { return record == nullptr; }
    uint32_t type_id() const { return cls ? cls->id : 0; }
};
static_assert(sizeof(RecordRef) == sizeof(oxa::ClassPointerField));

struct HttpHeaderItem {
    oxa::string_t Name;
    oxa::string_t Value;
};

struct HttpProgressInfo {
    uint64_t UploadFullSize = 0;
    uint64_t UploadProcessedSize = 0;
    uint64_t DownloadFullSize = 0;
    uint64_t DownloadCurrentSize = 0;
};

using HttpHeaderItemVector = oxa::vector_t<HttpHeaderItem>;

struct HttpRequestParams {
    HttpHeaderItemVector HeaderFields;
    uint32_t ConnectionTimeOut = 0;
    uint32_t RequestTimeOut = 0;
    // All ones: no redirect limit.
    uint16_t MaximumRedirectsCount = 0xffff;
    RecordRef AuthorizationSettings;  // an HttpAuthorizationSettings kind
    oxa::u16string_t SslCerificatesFile;
};

struct HttpRequestInfo {
    oxa::u16string_t Url;
    uint32_t RequestType = 0;
    RecordRef RequestParams;  // an HttpRequestParams
};

struct HttpResponseParams {
    HttpHeaderItemVector HeaderFields;
    oxa::string_t DataContentType;
    uint16_t StatusCode = 0;
    oxa::string_t ServerAddress;
};

struct HttpsEncryptionInfo {
    uint8_t KeyExchangeAlgorithmId = 0;
    uint8_t AuthenticationAlgorithmId = 0;
    uint8_t EncryptionAlgorithmId = 0;
    uint8_t DigestAlgorithmId = 0;
};

// The base of the proxy authorisations; it has no fields.
struct HttpAuthorizationSettings {};

struct HttpProxyBasicAuthorization {
    HttpAuthorizationSettings base;
    oxa::string_t UserName;
    oxa::string_t Password;
};

struct HttpProxyNtlmAuthorization {
    HttpAuthorizationSettings base;
    oxa::u16string_t UserName;
    oxa::u16string_t DomainName;
    oxa::u16string_t Password;
};

struct HttpProxySettings {
    oxa::string_t Host;
    uint32_t Port = 0;
    RecordRef AuthorizationSettings;  // an HttpAuthorizationSettings kind
};

// The description of a record of this module by type id; null for any other id.
const oxa::ClassDescription* FindRecordDescription(uint32_t id);

// The module's own source of its record descriptions, to hand to a serializer (no host registry
// serves them). A static object: counting does nothing.
oxa::IClassDescriptionProvider* RecordDescriptionProvider();

// The further operation objects made at load, which support nothing.
constexpr size_t kUnsupportedOperationCount = 13;
oxa::ClassOperations* UnsupportedOperations(size_t index);

}  // namespace netweave
