/*
 * Nests numeric records in one another: a request is a sequence of hash sets, a set joins its
 * 64-bit hashes with one header and a version number, and a response carries results and further
 * sets beside its status. The types only hold values; no constructor compares one field with
 * another. Each type lists its members in Fields(), through which generic code such as the fuzz
 * walk reaches the nested ones.
 */
#pragma once

// The checksum service's records: hash sets with their header, queries and results. Nothing in
// the system fills or reads their fields; they travel with the requests and responses.

#include <cstdint>

#include "dwc/record.h"
#include "dwc/sequence.h"

namespace dwc {

class CC_PQM2HashesHDR : public Record<CC_PQM2HashesHDR> {
public:
    static constexpr const char* kTypeName = "CC_PQM2HashesHDR";
    // CC_PQM2HashesSet needs this: its allocator constructor does not mention hashes_hdr, which is
    // then default-constructed with zeros.
    CC_PQM2HashesHDR() = default;
    // There is nothing to allocate, so the pointer is ignored; the signature lets generic code
    // construct this record like the others.
    explicit CC_PQM2HashesHDR(const VEXAllocator*) {}
    CC_PQM2HashesHDR(uint64_t nh_, uint64_t flags_, uint64_t nh_real_) : nh(nh_), flags(flags_), nh_real(nh_real_) {}
    const char* TypeName() const override { return kTypeName; }
    static constexpr auto Fields() {
        return std::tuple{MakeField("nh", &CC_PQM2HashesHDR::nh), MakeField("flags", &CC_PQM2HashesHDR::flags),
                          MakeField("nh_real", &CC_PQM2HashesHDR::nh_real)};
    }

    // Not tied to the length of hashes in the enclosing set; whoever fills a set has to supply
    // both.
    uint64_t nh = 0;
    uint64_t flags = 0;
    uint64_t nh_real = 0;
};

class CC_PQM2HashesSet : public Record<CC_PQM2HashesSet> {
public:
    static constexpr const char* kTypeName = "CC_PQM2HashesSet";
    explicit CC_PQM2HashesSet(const VEXAllocator* allocator) : hashes(allocator) {}
    CC_PQM2HashesSet(const SequenceOF<uint64_t>& hashes_, const CC_PQM2HashesHDR& header, uint64_t version)
        : hashes(hashes_), hashes_hdr(header), sh_ver(version) {}
    const char* TypeName() const override { return kTypeName; }
    static constexpr auto Fields() {
        return std::tuple{MakeField("hashes", &CC_PQM2HashesSet::hashes),
                          MakeField("hashes_hdr", &CC_PQM2HashesSet::hashes_hdr),
                          MakeField("sh_ver", &CC_PQM2HashesSet::sh_ver)};
    }

    SequenceOF<uint64_t> hashes;
    CC_PQM2HashesHDR hashes_hdr;
    uint64_t sh_ver = 0;
};

class CC_PQM2Request : public Record<CC_PQM2Request> {
public:
    static constexpr const char* kTypeName = "CC_PQM2Request";
    explicit CC_PQM2Request(const VEXAllocator* allocator) : pqm2hashes_set(allocator) {}
    explicit CC_PQM2Request(const SequenceOF<CC_PQM2HashesSet>& sets) : pqm2hashes_set(sets) {}
    const char* TypeName() const override { return kTypeName; }
    static constexpr auto Fields() { return std::tuple{MakeField("pqm2hashes_set", &CC_PQM2Request::pqm2hashes_set)}; }

    SequenceOF<CC_PQM2HashesSet> pqm2hashes_set;
};

class CC_PQM2HashesRes : public Record<CC_PQM2HashesRes> {
public:
    static constexpr const char* kTypeName = "CC_PQM2HashesRes";
    CC_PQM2HashesRes() = default;
    explicit CC_PQM2HashesRes(const VEXAllocator*) {}
    // Four arguments of one type, so a swapped pair still compiles: (5, 2, 0, 1) gives clid 5, w
    // 2, flags 0 and clnum 1.
    CC_PQM2HashesRes(uint64_t clid_, uint64_t w_, uint64_t flags_, uint64_t clnum_)
        : clid(clid_), w(w_), flags(flags_), clnum(clnum_) {}
    const char* TypeName() const override { return kTypeName; }
    static constexpr auto Fields() {
        return std::tuple{MakeField("clid", &CC_PQM2HashesRes::clid), MakeField("w", &CC_PQM2HashesRes::w),
                          MakeField("flags", &CC_PQM2HashesRes::flags), MakeField("clnum", &CC_PQM2HashesRes::clnum)};
    }

    uint64_t clid = 0;
    uint64_t w = 0;
    uint64_t flags = 0;
    uint64_t clnum = 0;
};

// One of the fuzz kinds, number 11 of 16 counted from 0, so a first byte of 11 or 27 selects it.
// It must therefore keep its allocator constructor, decoding, encoding, XML reading and
// comparison.
class CC_PQM2Response : public Record<CC_PQM2Response> {
public:
    static constexpr const char* kTypeName = "CC_PQM2Response";
    explicit CC_PQM2Response(const VEXAllocator* allocator) : hashes_res(allocator), hashes_set(allocator) {}
    CC_PQM2Response(const SequenceOF<CC_PQM2HashesRes>& results, const SequenceOF<CC_PQM2HashesSet>& sets,
                    int64_t status_, uint64_t version)
        : hashes_res(results), hashes_set(sets), status(status_), sh_ver(version) {}
    const char* TypeName() const override { return kTypeName; }
    static constexpr auto Fields() {
        return std::tuple{MakeField("hashes_res", &CC_PQM2Response::hashes_res),
                          MakeField("hashes_set", &CC_PQM2Response::hashes_set),
                          MakeField("status", &CC_PQM2Response::status), MakeField("sh_ver", &CC_PQM2Response::sh_ver)};
    }

    SequenceOF<CC_PQM2HashesRes> hashes_res;
    SequenceOF<CC_PQM2HashesSet> hashes_set;
    // Signed, unlike the other numbers in these records. A fresh response already has 0, so a 0
    // alone does not show that a status was received.
    int64_t status = 0;
    uint64_t sh_ver = 0;
};

}  // namespace dwc
