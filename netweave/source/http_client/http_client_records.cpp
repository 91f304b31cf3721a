/*
 * Describes the HTTP client's records at run time, so that generic code can create, copy, destroy
 * and walk them through untyped pointers. Each description ties a record id to a size, a field
 * table and an operations object, and FindRecordDescription looks it up by id. RecordRef relies on
 * the same operations: it owns one record together with its description and allocator, and copying
 * a RecordRef clones the record. The tables and operations are objects with static storage, so
 * pointers to them need no release.
 */
#include <cstddef>
#include <new>

#include "netweave/http_client_records.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/object_impl.h"

namespace netweave {

namespace ff = oxa::field_flags;
using oxa::ClassDescription;
using oxa::FieldDescription;

// ---- Owning references ----

RecordRef::RecordRef(const RecordRef& other) : RecordRef() { *this = other; }

// Assignment clones; two references do not share a record. The self test saves a needless clone,
// and it also keeps a record that has no allocator, which CopyFrom would drop.
RecordRef& RecordRef::operator=(const RecordRef& other) {
    if (this == &other) return *this;
    if (other.record) {
        CopyFrom(other.record, other.cls, other.allocator);
    } else {
        Reset();
    }
    return *this;
}

// The clone is complete before Adopt lets the old record go, so a failed allocation or a throwing
// copy constructor leaves this reference as it was. If the source, the description or the
// allocator is missing, nothing can be cloned and the reference ends up empty.
void RecordRef::CopyFrom(const void* source, const ClassDescription* c, oxa::IAllocator* a) {
    if (!source || !c || !a) {
        Reset();
        return;
    }
    void* copy = c->operations->Create(source, a);
    // Create reports a failed allocation as null, which becomes an exception here. Operations that
    // do not support creation answer null as well and end the same way.
    if (!copy) throw std::bad_alloc();
    Adopt(copy, c, a);
}

// Takes ownership of `r`, which must be a live record of the type that `c` describes, with its
// memory from `a`. It must not be the record already held, because Reset destroys that one before
// the new pointer is stored.
void RecordRef::Adopt(void* r, const ClassDescription* c, oxa::IAllocator* a) {
    // Comes before Reset, which may release the last reference on this same allocator.
    if (a) a->AddRef();
    Reset();
    record = r;
    cls = c;
    allocator = a;
}

// The order matters: the destructor runs while the memory still exists, the memory goes back while
// the allocator is still referenced, and the allocator is released last. Without an allocator the
// record is destroyed but its memory is not freed. Clearing the fields makes a second Reset
// harmless.
void RecordRef::Reset() {
    if (record && cls) {
        cls->operations->Destroy(record);
        if (allocator) allocator->Free(record);
    }
    if (allocator) allocator->Release();
    record = nullptr;
    cls = nullptr;
    allocator = nullptr;
}

namespace {

// ---- Class operations ----

template <typename T>
class RecordTypeHandler final : public oxa::ClassOperations {
public:
    // A null source asks for a default-constructed record, any other for a copy. `address` must be
    // suitably aligned raw memory of at least sizeof(T) bytes; a live object there would be
    // overwritten without its destructor running.
    void Construct(void* address, const void* source) override {
        if (source) {
            new (address) T(*static_cast<const T*>(source));
        } else {
            new (address) T();
        }
    }
    // Can fail in two ways: null when there is no allocator or no memory, and an exception when
    // T's constructor throws. Callers have to handle both, as CopyFrom does.
    void* Create(const void* source, oxa::IAllocator* allocator) override {
        void* memory = allocator ? allocator->Allocate(sizeof(T)) : nullptr;
        if (!memory) return nullptr;
        try {
            Construct(memory, source);
        } catch (...) {
            // No record exists yet at this point, so the memory is returned without a destructor
            // call.
            allocator->Free(memory);
            throw;
        }
        return memory;
    }
    // Ends the object's life only. The memory still belongs to the allocator, and RecordRef::Reset
    // frees it as a separate step.
    void Destroy(void* record) override { static_cast<T*>(record)->~T(); }
    void Assign(const void* source, void* destination) override {
        *static_cast<T*>(destination) = *static_cast<const T*>(source);
    }
    uint32_t Reserved() override { return 0; }
};

// Supports nothing: every slot answers NotSupported or makes nothing.
class UnsupportedTypeHandler final : public oxa::ClassOperations {
public:
    void Construct(void*, const void*) override {}
    void* Create(const void*, oxa::IAllocator*) override { return nullptr; }
    void Destroy(void*) override {}
    void Assign(const void*, void*) override {}
    uint32_t Reserved() override { return static_cast<uint32_t>(oxa::result::NotSupported); }
};

// Element access of an oxa::vector_t<T> field.
template <typename T>
class RecordVectorAccessor final : public oxa::ContainerAccessor {
public:
    // Only the address is stored, so the description may be defined further down.
    explicit RecordVectorAccessor(const ClassDescription* cls) : cls_(cls) {}

    // Growing adds default-made elements and shrinking destroys those at the end. Either can move
    // the storage, so element pointers obtained earlier must be fetched again. Exceptions, such as
    // a failed allocation, become result codes and do not reach the caller.
    oxa::result_t Resize(void* container, uint32_t count) override {
        if (!container) return oxa::result::InvalidArgument;
        try {
            static_cast<oxa::vector_t<T>*>(container)->resize(count);
        } catch (...) {
            return oxa::ExceptionToResultCode();
        }
        return oxa::result::NoError;
    }
    oxa::result_t GetCount(const void* container, uint32_t* count) override {
        if (!container || !count) return oxa::result::InvalidArgument;
        *count = static_cast<uint32_t>(static_cast<const oxa::vector_t<T>*>(container)->size());
        return oxa::result::NoError;
    }
    // Gives a pointer into the vector's own storage, not a copy. With 3 elements the indexes 0 to
    // 2 succeed and 3 is an invalid argument.
    oxa::result_t GetElement(void* container, uint32_t index, void** element) override {
        if (!container || !element) return oxa::result::InvalidArgument;
        auto* v = static_cast<oxa::vector_t<T>*>(container);
        if (index >= v->size()) return oxa::result::InvalidArgument;
        *element = &(*v)[index];
        return oxa::result::NoError;
    }
    // Without a description the output is still written, as null, next to the NotFound answer.
    oxa::result_t GetElementClass(const ClassDescription** cls) override {
        if (!cls) return oxa::result::InvalidArgument;
        *cls = cls_;
        return cls_ ? oxa::result::NoError : oxa::result::NotFound;
    }
    // Fills in only the element size; the class of the elements has to be asked for through
    // GetElementClass.
    oxa::result_t GetElementDescription(oxa::FieldDescriptionTail* tail) override {
        if (!tail) return oxa::result::InvalidArgument;
        tail->size = sizeof(T);
        tail->handler = nullptr;
        tail->converter = nullptr;
        tail->extension = nullptr;
        return oxa::result::NoError;
    }

private:
    const ClassDescription* cls_;
};

// ---- Descriptions ----

namespace code {
// Type codes for plain values. A field that holds another record puts that record's id in the same
// slot.
constexpr uint32_t U8 = 0x0f;
constexpr uint32_t U16 = 0x11;
constexpr uint32_t U32 = 0x12;
constexpr uint32_t U64 = 0x13;
constexpr uint32_t String = 0x21;
constexpr uint32_t U16String = 0x40;
}  // namespace code

// Flag words that tell how a record-typed field is stored: as a vector reached through an
// accessor, as a reference that owns a separate record, or as the base part embedded in the
// record. kBaseExt uses the last one again with the FieldExtended bit masked off.
constexpr uint32_t kVectorOfRecords = 0x12000;
constexpr uint32_t kReference = 0x30000;
constexpr uint32_t kBase = 0x20040080;

// What `extension` points to depends on the flags: a container accessor for a vector of records, a
// FieldDescriptionExt for the base part. Plain fields and references leave it null, and a
// reference names its target through the record id in `type`.
constexpr FieldDescription Field(uint32_t type, const char* name, uint32_t flags, uint32_t offset, uint32_t size,
                                 const void* extension = nullptr) {
    return FieldDescription{type, 0, name, flags, offset, size, 0, nullptr, nullptr, extension, nullptr};
}
// A description stores only a pointer to its fields, without a count, so this entry marks where a
// table stops. A table without it would be read past its end.
constexpr FieldDescription End() {
    return FieldDescription{0, 0, nullptr, ff::EndOfFields, 0, 0, 0, nullptr, nullptr, nullptr, nullptr};
}

// Expands to two arguments of Field, the offset and the size. Both come from the struct itself, so
// a changed member type or order carries over to the table without edits here.
#define AT(T, member) static_cast<uint32_t>(offsetof(T, member)), static_cast<uint32_t>(sizeof(T::member))

// One handler for each record type. They hold no data, so one object serves every record of its
// type at once.
RecordTypeHandler<HttpHeaderItem> g_header_item_ops;
RecordTypeHandler<HttpProgressInfo> g_progress_ops;
RecordTypeHandler<HttpRequestInfo> g_request_info_ops;
RecordTypeHandler<HttpRequestParams> g_request_params_ops;
RecordTypeHandler<HttpResponseParams> g_response_params_ops;
RecordTypeHandler<HttpsEncryptionInfo> g_encryption_ops;
RecordTypeHandler<HttpAuthorizationSettings> g_authorization_ops;
RecordTypeHandler<HttpProxyBasicAuthorization> g_basic_ops;
RecordTypeHandler<HttpProxyNtlmAuthorization> g_ntlm_ops;
RecordTypeHandler<HttpProxySettings> g_proxy_settings_ops;
// Separate objects, so each index has an address of its own although they behave alike.
UnsupportedTypeHandler g_unsupported[kUnsupportedOperationCount];

// The accessor and the base link below need these addresses before the definitions appear. A const
// object can be declared without its value only with extern.
extern const ClassDescription kHeaderItem;
extern const ClassDescription kAuthorization;

// Shared by the HeaderFields of requests and of responses, since both are vectors of the same item
// type.
RecordVectorAccessor<HttpHeaderItem> g_header_accessor(&kHeaderItem);

// kBaseExt takes the address of this pointer and not of the description, so the pointer has to be
// an object with static storage.
const ClassDescription* const kAuthorizationRef = &kAuthorization;
// The base part's link to its description.
const oxa::FieldDescriptionExt kBaseExt = {0, kBase & ~ff::FieldExtended, 0, 0, 0, nullptr, &kAuthorizationRef,
                                           nullptr};

const FieldDescription kHeaderItemFields[] = {
    Field(code::String, "Name", 0, AT(HttpHeaderItem, Name)),
    Field(code::String, "Value", 0, AT(HttpHeaderItem, Value)),
    End(),
};
const FieldDescription kProgressFields[] = {
    Field(code::U64, "UploadFullSize", 0, AT(HttpProgressInfo, UploadFullSize)),
    Field(code::U64, "UploadProcessedSize", 0, AT(HttpProgressInfo, UploadProcessedSize)),
    Field(code::U64, "DownloadFullSize", 0, AT(HttpProgressInfo, DownloadFullSize)),
    Field(code::U64, "DownloadCurrentSize", 0, AT(HttpProgressInfo, DownloadCurrentSize)),
    End(),
};
// RequestParams is a record of its own behind a reference, so its entry gives the size of the
// reference member and not that of the parameters.
const FieldDescription kRequestInfoFields[] = {
    Field(code::U16String, "Url", 0, AT(HttpRequestInfo, Url)),
    Field(code::U32, "RequestType", 0, AT(HttpRequestInfo, RequestType)),
    Field(record_ids::HttpRequestParams, "RequestParams", kReference, AT(HttpRequestInfo, RequestParams)),
    End(),
};
const FieldDescription kRequestParamsFields[] = {
    Field(record_ids::HttpHeaderItem, "HeaderFields", kVectorOfRecords, AT(HttpRequestParams, HeaderFields),
          &g_header_accessor),
    Field(code::U32, "ConnectionTimeOut", 0, AT(HttpRequestParams, ConnectionTimeOut)),
    Field(code::U32, "RequestTimeOut", 0, AT(HttpRequestParams, RequestTimeOut)),
    Field(code::U16, "MaximumRedirectsCount", 0, AT(HttpRequestParams, MaximumRedirectsCount)),
    Field(record_ids::HttpAuthorizationSettings, "AuthorizationSettings", kReference,
          AT(HttpRequestParams, AuthorizationSettings)),
    Field(code::U16String, "SslCerificatesFile", 0, AT(HttpRequestParams, SslCerificatesFile)),
    End(),
};
const FieldDescription kResponseParamsFields[] = {
    Field(record_ids::HttpHeaderItem, "HeaderFields", kVectorOfRecords, AT(HttpResponseParams, HeaderFields),
          &g_header_accessor),
    Field(code::String, "DataContentType", 0, AT(HttpResponseParams, DataContentType)),
    Field(code::U16, "StatusCode", 0, AT(HttpResponseParams, StatusCode)),
    Field(code::String, "ServerAddress", 0, AT(HttpResponseParams, ServerAddress)),
    End(),
};
// These are the same four bytes that FindCipherSuite compares.
const FieldDescription kEncryptionFields[] = {
    Field(code::U8, "KeyExchangeAlgorithmId", 0, AT(HttpsEncryptionInfo, KeyExchangeAlgorithmId)),
    Field(code::U8, "AuthenticationAlgorithmId", 0, AT(HttpsEncryptionInfo, AuthenticationAlgorithmId)),
    Field(code::U8, "EncryptionAlgorithmId", 0, AT(HttpsEncryptionInfo, EncryptionAlgorithmId)),
    Field(code::U8, "DigestAlgorithmId", 0, AT(HttpsEncryptionInfo, DigestAlgorithmId)),
    End(),
};
// The base has no fields, but it needs a table with an end mark so that the derived records can
// refer to it as their base.
const FieldDescription kAuthorizationFields[] = {End()};
// The base part comes first and has no name, because it stands for an embedded struct and not for
// a value. Basic credentials are byte strings, which MakeCurlProxy passes on unchanged.
const FieldDescription kBasicFields[] = {
    Field(record_ids::HttpAuthorizationSettings, nullptr, kBase, AT(HttpProxyBasicAuthorization, base), &kBaseExt),
    Field(code::String, "UserName", 0, AT(HttpProxyBasicAuthorization, UserName)),
    Field(code::String, "Password", 0, AT(HttpProxyBasicAuthorization, Password)),
    End(),
};
// The same shape as the Basic table, but the texts are UTF-16, which is why MakeCurlProxy converts
// them for this record.
const FieldDescription kNtlmFields[] = {
    Field(record_ids::HttpAuthorizationSettings, nullptr, kBase, AT(HttpProxyNtlmAuthorization, base), &kBaseExt),
    Field(code::U16String, "UserName", 0, AT(HttpProxyNtlmAuthorization, UserName)),
    Field(code::U16String, "DomainName", 0, AT(HttpProxyNtlmAuthorization, DomainName)),
    Field(code::U16String, "Password", 0, AT(HttpProxyNtlmAuthorization, Password)),
    End(),
};
const FieldDescription kProxySettingsFields[] = {
    Field(code::String, "Host", 0, AT(HttpProxySettings, Host)),
    Field(code::U32, "Port", 0, AT(HttpProxySettings, Port)),
    Field(record_ids::HttpAuthorizationSettings, "AuthorizationSettings", kReference,
          AT(HttpProxySettings, AuthorizationSettings)),
    End(),
};

#undef AT

// The size, the fields and the operations must belong to the same struct. They meet only through
// untyped pointers, so the compiler cannot notice a mismatch.
constexpr ClassDescription Class(uint32_t id, const char* name, uint64_t size, const FieldDescription* fields,
                                 oxa::ClassOperations* ops) {
    return ClassDescription{id, name, size, fields, ops, {0, 0, 0}};
}

const ClassDescription kHeaderItem = Class(record_ids::HttpHeaderItem, "HttpHeaderItem", sizeof(HttpHeaderItem),
                                           kHeaderItemFields, &g_header_item_ops);
const ClassDescription kProgress = Class(record_ids::HttpProgressInfo, "HttpProgressInfo", sizeof(HttpProgressInfo),
                                         kProgressFields, &g_progress_ops);
const ClassDescription kRequestInfo = Class(record_ids::HttpRequestInfo, "HttpRequestInfo",
                                            sizeof(HttpRequestInfo), kRequestInfoFields, &g_request_info_ops);
const ClassDescription kRequestParams = Class(record_ids::HttpRequestParams, "HttpRequestParams",
                                              sizeof(HttpRequestParams), kRequestParamsFields, &g_request_params_ops);
const ClassDescription kResponseParams =
    Class(record_ids::HttpResponseParams, "HttpResponseParams", sizeof(HttpResponseParams), kResponseParamsFields,
          &g_response_params_ops);
const ClassDescription kEncryption = Class(record_ids::HttpsEncryptionInfo, "HttpsEncryptionInfo",
                                           sizeof(HttpsEncryptionInfo), kEncryptionFields, &g_encryption_ops);
const ClassDescription kAuthorization =
    Class(record_ids::HttpAuthorizationSettings, "HttpAuthorizationSettings", sizeof(HttpAuthorizationSettings),
          kAuthorizationFields, &g_authorization_ops);
const ClassDescription kBasic =
    Class(record_ids::HttpProxyBasicAuthorization, "HttpProxyBasicAuthorization",
          sizeof(HttpProxyBasicAuthorization), kBasicFields, &g_basic_ops);
const ClassDescription kNtlm = Class(record_ids::HttpProxyNtlmAuthorization, "HttpProxyNtlmAuthorization",
                                     sizeof(HttpProxyNtlmAuthorization), kNtlmFields, &g_ntlm_ops);
const ClassDescription kProxySettings = Class(record_ids::HttpProxySettings, "HttpProxySettings",
                                              sizeof(HttpProxySettings), kProxySettingsFields, &g_proxy_settings_ops);

// The list that lookups search. A new record needs an entry here besides its description, or its
// id will not be found.
const ClassDescription* const kAll[] = {&kHeaderItem,     &kProgress,   &kRequestInfo,  &kRequestParams,
                                        &kResponseParams, &kEncryption, &kAuthorization, &kBasic,
                                        &kNtlm,           &kProxySettings};

// Has a single static instance, so the reference calls count nothing and releasing it does not
// destroy it.
class DescriptionProvider : public oxa::IClassDescriptionProvider {
public:
    uint32_t AddRef() override { return 0; }
    uint32_t Release() override { return 0; }
    // Only id 0, the basic object interface, is answered. Any other id sets the output to null.
    oxa::result_t QueryInterface(oxa::iid_t id, void** out) override {
        *out = id == 0 ? static_cast<oxa::IObject*>(this) : nullptr;
        return id == 0 ? oxa::result::NoError : oxa::result::InterfaceNotSupported;
    }
    oxa::result_t Reserved() override { return oxa::result::NotImplemented; }
    // An unknown id also writes null to the output, so an old pointer there does not survive a
    // failed lookup.
    oxa::result_t GetClassDescription(uint32_t id, const ClassDescription** out) override {
        if (!out) return oxa::result::InvalidArgument;
        *out = FindRecordDescription(id);
        return *out ? oxa::result::NoError : oxa::result::NotFound;
    }
};

DescriptionProvider g_provider;

}  // namespace

// Gives null for an id that is not in the list; GetClassDescription turns that into NotFound.
const ClassDescription* FindRecordDescription(uint32_t id) {
    for (const ClassDescription* cls : kAll) {
        if (cls->id == id) return cls;
    }
    return nullptr;
}

oxa::IClassDescriptionProvider* RecordDescriptionProvider() { return &g_provider; }

// An index at or past the count gives null instead of reading beyond the array.
oxa::ClassOperations* UnsupportedOperations(size_t index) {
    return index < kUnsupportedOperationCount ? &g_unsupported[index] : nullptr;
}

}  // namespace netweave
