/*
 * Declares the calls by which a client drives a scan session: it starts a check, feeds further
 * pieces while they are needed, may recheck, and then reads the results. Operations return a
 * result code and deliver data through pointers. Checks take V1, V2 or current parameters, and the
 * newer calls read more of the same current record. Compiled clients reach an operation by its
 * place in the table, so a new one may only be appended in a new last interface, never inserted or
 * reordered.
 */
#pragma once

// The scan session's interfaces: one chain of single inheritance, each version appending its
// operations, so that one table serves them all and the session answers every id with one pointer.

#include <cstdint>

#include "CheckRecords.h"
#include "SessionRecords.h"
#include "WrapperInterfaces.h"

// Declared outside the namespace on purpose: inside it they would name different types. Pointers
// are all that is used here, so no definition is needed.
struct DomainList;
struct VexAuthResults;
struct EngineText;

namespace vex_engine {

// The first form of the request, with three option bytes. Its layout is shared with compiled
// clients and so must stay as it is.
struct LemmatizeRequestV1 {
    const char* text;
    uint8_t option1;
    uint8_t option2;
    uint8_t option3;
};

// Adds a fourth option in a record of its own, with its own overload, because a V1 caller's memory
// does not hold that byte.
struct LemmatizeRequest : LemmatizeRequestV1 {
    uint8_t option4;
};

// Root of the session chain, holding the basic cycle of check, next piece, recheck and result. The
// id of a version is what a client asks for, so it must never change once in use.
struct IVEXSession : oxa::IObject {
    static constexpr oxa::iid_t iid = 0xd49aa634;
    using base_interface = oxa::IObject;

    // The session refuses a null message or null parameters with kInvalidArgument; the envelope
    // may be null.
    virtual method_result_t Check(const CheckEnvelopeV1* envelope, const CheckMessageData* message,
                                  const CheckParamsV1* params) = 0;
    virtual method_result_t CheckNext(const CheckMessageData* message) = 0;
    // The flag is written only on success, so a client must test the result code before reading
    // it.
    virtual method_result_t IsCheckNextNeeded(bool* needed) = 0;
    virtual method_result_t Recheck(const CheckParamsV1* params) = 0;
    virtual method_result_t GetResult(SessionCheckResult* result) = 0;

protected:
    // Protected, so a client cannot delete a session through an interface pointer, and not
    // virtual, so no destructor entry takes a place in the table. The later versions repeat this
    // for the same reasons.
    ~IVEXSession() = default;
};

namespace vex_engine531 {
// Adds overloads for the V2 parameters. Without the using declarations the new Check and Recheck
// would hide the V1 ones from callers of this interface.
struct IVEXSession : vex_engine::IVEXSession {
    static constexpr oxa::iid_t iid = 0xcae4ac73;
    using base_interface = vex_engine::IVEXSession;
    using vex_engine::IVEXSession::Check;
    using vex_engine::IVEXSession::Recheck;

    virtual method_result_t Check(const CheckEnvelopeV1* envelope, const CheckMessageData* message,
                                  const CheckParamsV2* params) = 0;
    virtual method_result_t Recheck(const CheckParamsV2* params) = 0;

protected:
    ~IVEXSession() = default;
};
}  // namespace vex_engine531

struct IVEXServiceSession : vex_engine531::IVEXSession {
    static constexpr oxa::iid_t iid = 0x1918adda;
    using base_interface = vex_engine531::IVEXSession;

    virtual method_result_t SrvGetResult(SessionServiceResult* result) = 0;
    virtual method_result_t SrvGetMIMEInfoFromLastCheck(SessionMimeInfo* info) = 0;
    // Works on bytes the caller supplies, which may not be null, whereas the call above reports on
    // the last check.
    virtual method_result_t SrvGetMIMEInfoFromMIME(const void* data, uint32_t size, SessionMimeInfo* info) = 0;
    virtual method_result_t SrvTermlikeLemmatizeText(const LemmatizeRequestV1* request, uint32_t language,
                                                     oxa::vector_t<uint8_t>* out) = 0;

protected:
    ~IVEXServiceSession() = default;
};

namespace vex_engine550 {
// The using declarations name the 531 interface, which already brings in the V1 overloads, so all
// three forms of Check and Recheck are visible here.
struct IVEXSession : vex_engine::IVEXServiceSession {
    static constexpr oxa::iid_t iid = 0xefb03e40;
    using base_interface = vex_engine::IVEXServiceSession;
    using vex_engine531::IVEXSession::Check;
    using vex_engine531::IVEXSession::Recheck;

    // Reads the options, pairs and lists of the parameters.
    virtual method_result_t Check(const CheckEnvelope* envelope, const CheckMessageData* message,
                                  const CheckParams* params) = 0;
    virtual method_result_t Recheck(const CheckParams* params) = 0;

protected:
    ~IVEXSession() = default;
};
}  // namespace vex_engine550

namespace vex_engine554 {
struct IVEXServiceSession : vex_engine550::IVEXSession {
    static constexpr oxa::iid_t iid = 0x372e7f4b;
    using base_interface = vex_engine550::IVEXSession;
    using vex_engine::IVEXServiceSession::SrvTermlikeLemmatizeText;

    // Differs from the older call only in the request type, so the type of the pointer passed
    // selects the version.
    virtual method_result_t SrvTermlikeLemmatizeText(const LemmatizeRequest* request, uint32_t language,
                                                     oxa::vector_t<uint8_t>* out) = 0;

protected:
    ~IVEXServiceSession() = default;
};
}  // namespace vex_engine554

namespace vex_engine558 {
struct IVEXServiceSession : vex_engine554::IVEXServiceSession {
    static constexpr oxa::iid_t iid = 0x66f963a0;
    using base_interface = vex_engine554::IVEXServiceSession;

    virtual method_result_t GetParsedEntitiesIterator(oxa::IObject** out) = 0;
    virtual method_result_t GetParsedEntitiesIterator(const void* data, uint32_t size, oxa::IObject** out) = 0;
    virtual method_result_t SetSpamProbability(uint8_t probability, const int32_t* rule_ids, uint32_t count) = 0;
    virtual method_result_t GetLuaState(void** state) = 0;
    virtual method_result_t GetParsedDomainsFromLastCheck(DomainList* domains) = 0;

protected:
    ~IVEXServiceSession() = default;
};
}  // namespace vex_engine558

namespace vex_engine5510 {
struct IVEXServiceSession : vex_engine558::IVEXServiceSession {
    static constexpr oxa::iid_t iid = 0xe41842a0;
    using base_interface = vex_engine558::IVEXServiceSession;

    virtual method_result_t GetAuthResultsFromLastCheck(VexAuthResults* results) = 0;

protected:
    ~IVEXServiceSession() = default;
};
}  // namespace vex_engine5510

// The last service version has no id of its own: the older build's seven ids end with 5510's.
namespace vex_engine560 {
// Because the id is shared with 5510, asking for it cannot tell a client whether the operation
// added here is present.
struct IVEXServiceSession : vex_engine5510::IVEXServiceSession {
    static constexpr oxa::iid_t iid = vex_engine5510::IVEXServiceSession::iid;
    using base_interface = vex_engine5510::IVEXServiceSession;

    virtual method_result_t GetLuaStatisticsInfoFromLastCheck(EngineText* statistics) = 0;

protected:
    ~IVEXServiceSession() = default;
};
}  // namespace vex_engine560

namespace vex_engine590 {
// The new calls take the same parameter types as the 550 Check and Recheck, so they could not be
// overloads and need names of their own.
struct IVEXSession : vex_engine560::IVEXServiceSession {
    static constexpr oxa::iid_t iid = 0xc545af6d;
    using base_interface = vex_engine560::IVEXServiceSession;
    using vex_engine550::IVEXSession::Check;
    using vex_engine550::IVEXSession::Recheck;

    // Read the string list too.
    virtual method_result_t CheckWithStrings(const CheckEnvelope* envelope, const CheckMessageData* message,
                                             const CheckParams* params) = 0;
    virtual method_result_t RecheckWithStrings(const CheckParams* params) = 0;

protected:
    ~IVEXSession() = default;
};
}  // namespace vex_engine590

namespace vex_engine600 {
// Adds an id but no operation, so its table has the same entries as that of 590.
struct IVEXSession : vex_engine590::IVEXSession {
    static constexpr oxa::iid_t iid = 0x7a6e3a54;
    using base_interface = vex_engine590::IVEXSession;

protected:
    ~IVEXSession() = default;
};
}  // namespace vex_engine600

namespace vex_engine610 {
// The newest version and the one CVEXSession implements, which makes it answer for all the older
// ones too. CheckWithText again needs its own name, as its parameter types equal those of
// CheckWithStrings.
struct IVEXSession : vex_engine600::IVEXSession {
    static constexpr oxa::iid_t iid = 0xe761db22;
    using base_interface = vex_engine600::IVEXSession;

    virtual method_result_t GetMimeInfoFromLastCheck(oxa::IObject** out) = 0;
    // Read the string list and the check text too.
    virtual method_result_t CheckWithText(const CheckEnvelope* envelope, const CheckMessageData* message,
                                          const CheckParams* params) = 0;
    virtual method_result_t RecheckWithText(const CheckParams* params) = 0;

protected:
    ~IVEXSession() = default;
};
}  // namespace vex_engine610

}  // namespace vex_engine
