/*
 * Checks the HTTP client's records through the descriptions that a provider hands out by numeric
 * id. The tests look a description up, compare its name, size and fields with a table, then use
 * its operations and container accessor to create, assign, resize and serialise real records.
 * Memory for created and cloned records comes from a test host's allocator, which can be told to
 * fail and can say at the end whether what was taken came back. A second, smaller part looks
 * cipher names up by their four ids.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_client/factory_settings_holder.h"
#include "netweave/http_client_records.h"
#include "oxa/serialization/binary_serializer.h"
#include "oxa/serialization/serializer_services.h"
#include "testing/netweave/host.h"

namespace netweave {
namespace {

using oxa::ClassDescription;
using vextest::netweave::Host;

// Uses EXPECT because a gtest ASSERT cannot return from a function with a result. An unknown id
// therefore records a failure, shows the id in hex and returns whatever the provider wrote; most
// callers dereference the result at once, so pass ids the provider knows.
const ClassDescription* Described(uint32_t id) {
    const ClassDescription* cls = nullptr;
    EXPECT_EQ(RecordDescriptionProvider()->GetClassDescription(id, &cls), 0) << std::hex << id;
    return cls;
}

// Turns the field array into one comparable string of name:type:flags entries, numbers in hex,
// separated by spaces. The walk has no count and relies on the end marker that IsEndOfFields
// recognises. A field without a name is written as "-", as in "-:7ed0b3d0:20040080", and a class
// without fields gives the empty string. cls must not be null.
std::string FieldList(const ClassDescription* cls) {
    std::string out;
    for (const oxa::FieldDescription* f = cls->fields; !oxa::IsEndOfFields(*f); ++f) {
        // snprintf cuts an entry at 63 characters. The longest one expected here,
        // "AuthorizationSettings:7ed0b3d0:30000", takes 36, or 37 with its leading space; a much
        // longer field name needs a larger buffer.
        char word[64];
        std::snprintf(word, sizeof word, "%s%s:%x:%x", out.empty() ? "" : " ", f->name ? f->name : "-", f->type,
                      f->flags);
        out += word;
    }
    return out;
}

// The expected strings fix the order of the fields as well as their types, so moving a member in a
// description fails here even if nothing else changes.
TEST(HttpClientRecords, TheProviderDescribesAllTenRecords) {
    const struct {
        uint32_t id;
        const char* name;
        // A sizeof row follows the compiled struct, while the literal sizes 32, 4 and 1 hold the
        // layout itself still: 32 bytes for the four progress counters, 4 for the four algorithm
        // ids.
        uint64_t size;
        const char* fields;
    } rows[] = {
        {0x5d597f27, "HttpHeaderItem", sizeof(HttpHeaderItem), "Name:21:0 Value:21:0"},
        {0x34f5abcc, "HttpProgressInfo", 32,
         "UploadFullSize:13:0 UploadProcessedSize:13:0 DownloadFullSize:13:0 DownloadCurrentSize:13:0"},
        {0x85dd291f, "HttpRequestInfo", sizeof(HttpRequestInfo),
         "Url:40:0 RequestType:12:0 RequestParams:a4021dfc:30000"},
        {0xa4021dfc, "HttpRequestParams", sizeof(HttpRequestParams),
         "HeaderFields:5d597f27:12000 ConnectionTimeOut:12:0 RequestTimeOut:12:0 MaximumRedirectsCount:11:0 "
         "AuthorizationSettings:7ed0b3d0:30000 SslCerificatesFile:40:0"},
        {0xff6ff06f, "HttpResponseParams", sizeof(HttpResponseParams),
         "HeaderFields:5d597f27:12000 DataContentType:21:0 StatusCode:11:0 ServerAddress:21:0"},
        {0x608519cc, "HttpsEncryptionInfo", 4,
         "KeyExchangeAlgorithmId:f:0 AuthenticationAlgorithmId:f:0 EncryptionAlgorithmId:f:0 "
         "DigestAlgorithmId:f:0"},
        {0x7ed0b3d0, "HttpAuthorizationSettings", 1, ""},
        {0x0849e04e, "HttpProxyBasicAuthorization", sizeof(HttpProxyBasicAuthorization),
         "-:7ed0b3d0:20040080 UserName:21:0 Password:21:0"},
        {0x35965149, "HttpProxyNtlmAuthorization", sizeof(HttpProxyNtlmAuthorization),
         "-:7ed0b3d0:20040080 UserName:40:0 DomainName:40:0 Password:40:0"},
        {0x851dac0b, "HttpProxySettings", sizeof(HttpProxySettings),
         "Host:21:0 Port:12:0 AuthorizationSettings:7ed0b3d0:30000"},
    };
    for (const auto& row : rows) {
        const ClassDescription* cls = Described(row.id);
        // The lines below read through cls, so a missing description has to end the test here.
        ASSERT_NE(cls, nullptr);
        EXPECT_EQ(cls->id, row.id);
        EXPECT_STREQ(cls->name, row.name);
        EXPECT_EQ(cls->size, row.size) << row.name;
        EXPECT_EQ(FieldList(cls), row.fields) << row.name;
    }
    // Starts as a non-null dummy, so the null check afterwards proves that the provider clears the
    // out pointer when it does not know the id.
    const ClassDescription* none = reinterpret_cast<const ClassDescription*>(1);
    EXPECT_EQ(RecordDescriptionProvider()->GetClassDescription(0x12345678, &none), oxa::result::NotFound);
    EXPECT_EQ(none, nullptr);
}

TEST(HttpClientRecords, NewRecordsHaveTheirDefaults) {
    Host host;
    // With no source record to copy, Create builds a record with its default values in memory from
    // the given allocator.
    auto* params = static_cast<HttpRequestParams*>(
        Described(record_ids::HttpRequestParams)->operations->Create(nullptr, &host.allocator));
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(params->MaximumRedirectsCount, 65535);
    EXPECT_EQ(params->ConnectionTimeOut, 0u);
    EXPECT_EQ(params->RequestTimeOut, 0u);
    EXPECT_TRUE(params->AuthorizationSettings.empty());
    EXPECT_TRUE(params->HeaderFields.empty());
    // Destroy ends the record but leaves its memory, so Free has to follow with the same pointer,
    // in this order.
    Described(record_ids::HttpRequestParams)->operations->Destroy(params);
    host.allocator.Free(params);

    alignas(HttpsEncryptionInfo) unsigned char place[sizeof(HttpsEncryptionInfo)];
    // Filling the bytes with 0xab first means that the four zeros expected below can only have
    // been written by Construct.
    std::memset(place, 0xab, sizeof place);
    Described(record_ids::HttpsEncryptionInfo)->operations->Construct(place, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(place, place + 4), std::vector<unsigned char>(4, 0));

    HttpHeaderItem item{oxa::string_t("Accept"), oxa::string_t("*/*")};
    // Assigning a record to itself must keep its strings; an Assign that emptied the target before
    // reading the source would lose both.
    Described(record_ids::HttpHeaderItem)->operations->Assign(&item, &item);
    EXPECT_EQ(std::string(item.Name.c_str()), "Accept");
    EXPECT_EQ(std::string(item.Value.c_str()), "*/*");

    host.allocator.FailAll(true);
    // When the allocator has nothing to give, Create answers with null and lets no exception out.
    EXPECT_EQ(Described(record_ids::HttpProxySettings)->operations->Create(nullptr, &host.allocator), nullptr);
    host.allocator.FailAll(false);
}

TEST(HttpClientRecords, HeaderVectorAccessChecksItsArguments) {
    // Relies on HeaderFields being the first field of HttpRequestParams, the order that the
    // description table test fixes.
    const oxa::FieldDescription& field = Described(record_ids::HttpRequestParams)->fields[0];
    oxa::ContainerAccessor* accessor = oxa::AccessorOf(field);
    ASSERT_NE(accessor, nullptr);
    HttpRequestParams params;
    ASSERT_EQ(accessor->Resize(&params.HeaderFields, 2), 0);
    uint32_t count = 0;
    EXPECT_EQ(accessor->GetCount(&params.HeaderFields, &count), 0);
    EXPECT_EQ(count, 2u);
    void* element = nullptr;
    EXPECT_EQ(accessor->GetElement(&params.HeaderFields, 1, &element), 0);
    EXPECT_EQ(element, &params.HeaderFields[1]);
    // The vector holds two elements, so index 1 is the last good one and index 2 is refused. A
    // null place for the result and a null container get the same code.
    EXPECT_EQ(accessor->GetElement(&params.HeaderFields, 2, &element), oxa::result::InvalidArgument);
    EXPECT_EQ(accessor->GetElement(&params.HeaderFields, 0, nullptr), oxa::result::InvalidArgument);
    EXPECT_EQ(accessor->GetElement(nullptr, 0, &element), oxa::result::InvalidArgument);
    const ClassDescription* cls = nullptr;
    EXPECT_EQ(accessor->GetElementClass(&cls), 0);
    // Compares addresses, not contents: the accessor must hand out the very description that the
    // provider gives for the header item.
    EXPECT_EQ(cls, Described(record_ids::HttpHeaderItem));
}

TEST(HttpClientRecords, TheFurtherOperationObjectsSupportNothing) {
    for (size_t i = 0; i < kUnsupportedOperationCount; ++i) {
        oxa::ClassOperations* ops = UnsupportedOperations(i);
        ASSERT_NE(ops, nullptr);
        // Reserved returns a plain 32-bit number, so the result code is cast to the same type
        // before the two are compared.
        EXPECT_EQ(ops->Reserved(), static_cast<uint32_t>(oxa::result::NotSupported));
        EXPECT_EQ(ops->Create(nullptr, nullptr), nullptr);
    }
    // The count itself is the first index out of range, and asking for it gives null.
    EXPECT_EQ(UnsupportedOperations(kUnsupportedOperationCount), nullptr);
}

// An NTLM authorisation made through the class operations with the host's allocator.
void SetNtlm(RecordRef& ref, Host& host, const char16_t* user) {
    HttpProxyNtlmAuthorization source;
    source.UserName = oxa::u16string_t(user);
    source.DomainName = oxa::u16string_t(u"DOM");
    source.Password = oxa::u16string_t(u"pw");
    // The source dies when this function returns, so ref has to hold a clone of it. The class
    // description tells CopyFrom which concrete record to clone, since the reference can hold
    // either kind of authorisation.
    ref.CopyFrom(&source, Described(record_ids::HttpProxyNtlmAuthorization), &host.allocator);
}

// The basic counterpart of SetNtlm: its strings are narrow, not UTF-16, and it has no domain.
// Calling it on a reference that already holds a record replaces that record.
void SetBasic(RecordRef& ref, Host& host, const char* user) {
    HttpProxyBasicAuthorization source;
    source.UserName = oxa::string_t(user);
    source.Password = oxa::string_t("pw");
    ref.CopyFrom(&source, Described(record_ids::HttpProxyBasicAuthorization), &host.allocator);
}

TEST(HttpClientRecords, ABinaryRoundTripKeepsHeadersAndTheAuthorisation) {
    Host host;
    HttpRequestParams params;
    params.HeaderFields.push_back(HttpHeaderItem{oxa::string_t("Accept"), oxa::string_t("*/*")});
    params.HeaderFields.push_back(HttpHeaderItem{oxa::string_t("X-Id"), oxa::string_t("7")});
    params.ConnectionTimeOut = 1500;
    params.RequestTimeOut = 30000;
    params.MaximumRedirectsCount = 5;
    params.SslCerificatesFile = oxa::u16string_t(u"/etc/ca.pem");
    // The field is declared with the base class 7ed0b3d0, so the stream must also carry the
    // concrete class for the NTLM members to come back.
    SetNtlm(params.AuthorizationSettings, host, u"user");

    oxa::RefPtr<oxa::IBinarySerializerService> service;
    ASSERT_EQ(oxa::CreateBinarySerializerService(&host.locator, oxa::IBinarySerializerService::iid,
                                                 service.OutVoid()),
              0);
    oxa::RefPtr<oxa::IBinarySerializerEx> serializer;
    ASSERT_EQ(service->CreateBinarySerializer(RecordDescriptionProvider(), 0, 0, serializer.Out()), 0);
    const oxa::ObjectRef ref{&params, Described(record_ids::HttpRequestParams)};
    oxa::ByteRange range{nullptr, nullptr};
    const uint32_t flags = 0;
    // Serialize takes the output buffer from the host's allocator and reports it in range; the
    // caller owns it and frees it below.
    ASSERT_EQ(serializer->Serialize(&ref, &host.allocator, &flags, &range, nullptr), 0);

    HttpRequestParams back;
    oxa::OwnedObjectRef out{&back, Described(record_ids::HttpRequestParams), nullptr};
    oxa::BinaryFlagsAndVersion version{0, 0};
    oxa::ConstByteRange in{range.begin, range.end};
    ASSERT_EQ(serializer->Deserialize(&out, &version, &in, nullptr), 0);
    // The input range points into this buffer, so it can go only after Deserialize. The checks
    // below then run without it, which shows that the strings read back are copies.
    host.allocator.Free(range.begin);
    // The reference went in without an allocator; if Deserialize put one there, it comes with a
    // reference that has to be given back.
    if (out.allocator) out.allocator->Release();

    ASSERT_EQ(back.HeaderFields.size(), 2u);
    EXPECT_EQ(std::string(back.HeaderFields[1].Name.c_str()), "X-Id");
    EXPECT_EQ(std::string(back.HeaderFields[1].Value.c_str()), "7");
    EXPECT_EQ(back.ConnectionTimeOut, 1500u);
    EXPECT_EQ(back.RequestTimeOut, 30000u);
    EXPECT_EQ(back.MaximumRedirectsCount, 5);
    EXPECT_EQ(std::u16string(back.SslCerificatesFile.c_str()), u"/etc/ca.pem");
    ASSERT_FALSE(back.AuthorizationSettings.empty());
    // This id says that the record is an NTLM one, which the cast on the next line depends on.
    EXPECT_EQ(back.AuthorizationSettings.type_id(), 0x35965149u);
    const auto* ntlm = static_cast<const HttpProxyNtlmAuthorization*>(back.AuthorizationSettings.record);
    EXPECT_EQ(std::u16string(ntlm->UserName.c_str()), u"user");
    EXPECT_EQ(std::u16string(ntlm->DomainName.c_str()), u"DOM");
    EXPECT_EQ(std::u16string(ntlm->Password.c_str()), u"pw");
}

// Copies never share the authorisation: every holder frees its own clone once.
TEST(HttpClientRecords, CopiesOfProxySettingsOwnTheirAuthorisation) {
    // Lives outside the inner block, so the settings and the holder are gone before the allocator
    // is asked for its balance.
    Host host;
    {
        const ClassDescription* cls = Described(record_ids::HttpProxySettings);
        FactorySettingsHolder* holder = new FactorySettingsHolder();
        // This reference is the one that the Release after the loop gives back.
        holder->AddRef();
        for (int round = 0; round < 1000; ++round) {
            HttpProxySettings settings;
            settings.Host = oxa::string_t("proxy");
            settings.Port = static_cast<uint32_t>(round);
            // Even rounds use basic and odd rounds NTLM, so from round 1 on the holder replaces a
            // record of one class with a record of the other.
            if (round % 2) {
                SetNtlm(settings.AuthorizationSettings, host, u"n");
            } else {
                SetBasic(settings.AuthorizationSettings, host, "b");
            }
            void* copy = cls->operations->Create(&settings, &host.allocator);
            ASSERT_NE(copy, nullptr);
            HttpProxySettings assigned;
            // The source comes first and the target second: assigned receives its own clone from
            // copy.
            cls->operations->Assign(copy, &assigned);
            // Replacing the original's record after the copies were made would change or free
            // theirs if any of them still shared it.
            SetBasic(settings.AuthorizationSettings, host, "replaced");
            holder->SetProxySettings(assigned);
            // The copy goes before the holder is read, so what the holder returns cannot depend on
            // it.
            cls->operations->Destroy(copy);
            host.allocator.Free(copy);
            HttpProxySettings read;
            holder->GetProxySettings(read);
            ASSERT_EQ(read.AuthorizationSettings.type_id(),
                      round % 2 ? record_ids::HttpProxyNtlmAuthorization : record_ids::HttpProxyBasicAuthorization);
            EXPECT_NE(read.AuthorizationSettings.record, assigned.AuthorizationSettings.record);
        }
        holder->Release();
    }
    EXPECT_TRUE(host.allocator.balanced());
}

}  // namespace
}  // namespace netweave

#include "http_client/cipher_suites.h"

namespace netweave {
namespace {

// The four ids count only as a combination: {1, 1, 2, 3} finds AES256-SHA256, while {4, 1, 1, 3}
// and {3, 1, 1, 2} find no suite. The count of 24 makes an added or dropped table row show up
// here.
TEST(CipherSuites, AcceptOnlyTheTabledCombinations) {
    size_t count = 0;
    CipherSuites(&count);
    EXPECT_EQ(count, 24u);
    const struct {
        HttpsEncryptionInfo ids;
        // Null marks a combination that must not be found.
        const char* cipher;
    } rows[] = {
        {{0, 0, 0, 0}, "DEFAULT"}, {{1, 1, 2, 3}, "AES256-SHA256"}, {{0, 255, 0, 0}, "aNULL"},
        {{1, 1, 5, 2}, "RC4-SHA"}, {{4, 1, 1, 3}, nullptr},          {{3, 1, 1, 2}, nullptr},
    };
    for (const auto& row : rows) {
        const CipherSuite* suite = FindCipherSuite(row.ids);
        if (!row.cipher) {
            EXPECT_EQ(suite, nullptr);
            continue;
        }
        ASSERT_NE(suite, nullptr) << row.cipher;
        EXPECT_STREQ(suite->cipher, row.cipher);
    }
}

}  // namespace
}  // namespace netweave
