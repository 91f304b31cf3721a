/*
 * Carries what is known about one message to the cloud in two encodings. CC_Request is a record:
 * its nine fields are written one after another in the order Fields() gives, empty ones included.
 * CC_Request2Item is a choice: an item holds at most one alternative, written as its number, the
 * length of its value and the value, so a sequence of items can leave out what is not there. Both
 * cover the same nine kinds of data, and the item adds a protocol version and a form of
 * pqm2requests as blobs.
 */
#pragma once

// The cloud check requests: the version-1 record and the version-2 item, one kind of data about
// the message per item.

#include <cstdint>

#include "cloud_records/Checksum.h"
#include "dwc/choice.h"
#include "dwc/map.h"
#include "dwc/record.h"
#include "dwc/sequence.h"
#include "dwc/string_atom.h"

namespace dwc {

// Used by the version-1 record. The signature is a counted sequence of varints, so its encoded
// size depends on the values: 5 takes one byte, 300 takes two.
class CC_IVHSignature : public Record<CC_IVHSignature> {
public:
    static constexpr const char* kTypeName = "CC_IVHSignature";
    explicit CC_IVHSignature(const VEXAllocator* allocator) : signature(allocator) {}
    CC_IVHSignature(uint64_t type_, const SequenceOF<uint64_t>& signature_) : type(type_), signature(signature_) {}
    const char* TypeName() const override { return kTypeName; }
    static constexpr auto Fields() {
        // The encoding has no field numbers, so this order is the format: swapping or inserting a
        // field changes the bytes for both sides.
        return std::tuple{MakeField("type", &CC_IVHSignature::type), MakeField("signature", &CC_IVHSignature::signature)};
    }

    uint64_t type = 0;
    SequenceOF<uint64_t> signature;
};

// Used by the version-2 item. The number in front of the signature counts bytes here, while in
// CC_IVHSignature it counts varints, so neither form can be decoded as the other.
class CC_IVHSignature2 : public Record<CC_IVHSignature2> {
public:
    static constexpr const char* kTypeName = "CC_IVHSignature2";
    explicit CC_IVHSignature2(const VEXAllocator* allocator) : signature(allocator) {}
    CC_IVHSignature2(uint64_t type_, const OctetString& signature_) : type(type_), signature(signature_) {}
    const char* TypeName() const override { return kTypeName; }
    static constexpr auto Fields() {
        return std::tuple{MakeField("type", &CC_IVHSignature2::type),
                          MakeField("signature", &CC_IVHSignature2::signature)};
    }

    uint64_t type = 0;
    OctetString signature;
};

// An empty request is not empty on the wire: it encodes to 24 zero bytes, one count or length byte
// for each of the eight variable-size fields and 16 for the digest.
class CC_Request : public Record<CC_Request> {
public:
    static constexpr const char* kTypeName = "CC_Request";
    // Each member that allocates is given the allocator. The digest is a fixed array without one
    // and starts as zeros.
    explicit CC_Request(const VEXAllocator* allocator)
        : sender_ip(allocator), b_sender_ip(allocator), urls(allocator), ivh_signatures(allocator),
          categories(allocator), attachments_names_md5_summs(allocator), pqm2requests(allocator),
          lua_strings(allocator) {}
    const char* TypeName() const override { return kTypeName; }
    static constexpr auto Fields() {
        // Decoding follows this list from front to back, so a field added in the middle would
        // shift the ones after it.
        return std::tuple{MakeField("sender_ip", &CC_Request::sender_ip),
                          MakeField("b_sender_ip", &CC_Request::b_sender_ip),
                          MakeField("sender_email_md5", &CC_Request::sender_email_md5),
                          MakeField("urls", &CC_Request::urls),
                          MakeField("ivh_signatures", &CC_Request::ivh_signatures),
                          MakeField("categories", &CC_Request::categories),
                          MakeField("attachments_names_md5_summs", &CC_Request::attachments_names_md5_summs),
                          MakeField("pqm2requests", &CC_Request::pqm2requests),
                          MakeField("lua_strings", &CC_Request::lua_strings)};
    }

    SequenceOF<uint64_t> sender_ip;
    SequenceOF<uint64_t> b_sender_ip;
    // Written as 16 bare bytes with no length in front, and as zeros when no digest was set, so a
    // reader cannot tell a missing digest from one of zeros.
    RAW_MD5Signature sender_email_md5;
    SequenceOF<String> urls;
    SequenceOF<CC_IVHSignature> ivh_signatures;
    String categories;
    SequenceOF<RAW_MD5Signature> attachments_names_md5_summs;
    SequenceOF<CC_PQM2Request> pqm2requests;
    // Keys are unique and encoded in byte order, whatever the order of insertion.
    StringMap lua_strings;
};

// No length test: what the value consumes is only counted down.
class CC_Request2Item
    : public Choice<CC_Request2Item, ChoiceRules{}, Alt<1, "sender_ip", SequenceOF<uint64_t>>,
                    Alt<2, "b_sender_ip", SequenceOF<uint64_t>>, Alt<3, "sender_email_md5", RAW_MD5Signature>,
                    Alt<4, "urls", SequenceOF<String>>, Alt<5, "ivh_signatures", SequenceOF<CC_IVHSignature2>>,
                    Alt<6, "categories", String>, Alt<7, "attachments_names_md5_summs", SequenceOF<RAW_MD5Signature>>,
                    Alt<8, "pqm2requests", SequenceOF<CC_PQM2Request>>, Alt<9, "lua_strings", StringMap>,
                    Alt<10, "pqm2protocol_version", uint64_t>,
                    Alt<11, "pqm2requests_as_blobs", SequenceOF<OctetString>>> {
public:
    static constexpr const char* kTypeName = "CC_Request2Item";
    using Choice::Choice;
    const char* TypeName() const override { return kTypeName; }

    SequenceOF<uint64_t>* Get_sender_ip() const { return Get<1>(); }
    SequenceOF<uint64_t>* Get_b_sender_ip() const { return Get<2>(); }
    RAW_MD5Signature* Get_sender_email_md5() const { return Get<3>(); }
    SequenceOF<String>* Get_urls() const { return Get<4>(); }
    SequenceOF<CC_IVHSignature2>* Get_ivh_signatures() const { return Get<5>(); }
    String* Get_categories() const { return Get<6>(); }
    SequenceOF<RAW_MD5Signature>* Get_attachments_names_md5_summs() const { return Get<7>(); }
    SequenceOF<CC_PQM2Request>* Get_pqm2requests() const { return Get<8>(); }
    StringMap* Get_lua_strings() const { return Get<9>(); }
    uint64_t* Get_pqm2protocol_version() const { return Get<10>(); }
    SequenceOF<OctetString>* Get_pqm2requests_as_blobs() const { return Get<11>(); }
};

}  // namespace dwc
