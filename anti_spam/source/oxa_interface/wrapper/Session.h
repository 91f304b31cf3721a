#pragma once

// A scan session: one engine check session on a database object, checking messages in every
// interface version and copying what the engine found into the caller's records.

#include "CheckRecords.h"
#include "CloudTransport.h"
#include "DIdavo/VEXAllocator.h"
#include "EnvironmentProxy.h"
#include "ObjectBases.h"
#include "SessionInterfaces.h"
#include "SessionNotifications.h"

class ContentEntity;

namespace vex_engine {

class CVEXDataBase;

class CVEXSession : public vex_engine610::IVEXSession, public ObjectRoot {
public:
    using Interfaces = oxa::Interfaces<vex_engine610::IVEXSession>;

    explicit CVEXSession(oxa::IServiceLocator* locator);
    virtual ~CVEXSession();

    // Attach the session to the database and create its engine session; the notifications go to
    // the record's sink one at a time (Init) or one notification per call (InitBatched).
    method_result_t Init(CVEXDataBase* database, const SessionInitRecord* record);
    method_result_t InitBatched(CVEXDataBase* database, const SessionInitRecord* record);

    method_result_t Check(const CheckEnvelopeV1* envelope, const CheckMessageData* message,
                          const CheckParamsV1* params) override;
    method_result_t CheckNext(const CheckMessageData* message) override;
    method_result_t IsCheckNextNeeded(bool* needed) override;
    method_result_t Recheck(const CheckParamsV1* params) override;
    method_result_t GetResult(SessionCheckResult* result) override;
    method_result_t Check(const CheckEnvelopeV1* envelope, const CheckMessageData* message,
                          const CheckParamsV2* params) override;
    method_result_t Recheck(const CheckParamsV2* params) override;
    method_result_t SrvGetResult(SessionServiceResult* result) override;
    method_result_t SrvGetMIMEInfoFromLastCheck(SessionMimeInfo* info) override;
    method_result_t SrvGetMIMEInfoFromMIME(const void* data, uint32_t size, SessionMimeInfo* info) override;
    method_result_t SrvTermlikeLemmatizeText(const LemmatizeRequestV1* request, uint32_t language,
                                             oxa::vector_t<uint8_t>* out) override;
    method_result_t Check(const CheckEnvelope* envelope, const CheckMessageData* message,
                          const CheckParams* params) override;
    method_result_t Recheck(const CheckParams* params) override;
    method_result_t SrvTermlikeLemmatizeText(const LemmatizeRequest* request, uint32_t language,
                                             oxa::vector_t<uint8_t>* out) override;
    method_result_t GetParsedEntitiesIterator(oxa::IObject** out) override;
    method_result_t GetParsedEntitiesIterator(const void* data, uint32_t size, oxa::IObject** out) override;
    method_result_t SetSpamProbability(uint8_t probability, const int32_t* rule_ids, uint32_t count) override;
    method_result_t GetLuaState(void** state) override;
    method_result_t GetParsedDomainsFromLastCheck(DomainList* domains) override;
    method_result_t GetAuthResultsFromLastCheck(VexAuthResults* results) override;
    method_result_t GetLuaStatisticsInfoFromLastCheck(EngineText* statistics) override;
    method_result_t CheckWithStrings(const CheckEnvelope* envelope, const CheckMessageData* message,
                                     const CheckParams* params) override;
    method_result_t RecheckWithStrings(const CheckParams* params) override;
    method_result_t GetMimeInfoFromLastCheck(oxa::IObject** out) override;
    method_result_t CheckWithText(const CheckEnvelope* envelope, const CheckMessageData* message,
                                  const CheckParams* params) override;
    method_result_t RecheckWithText(const CheckParams* params) override;

    // The engine session handle: the cell the engine made, null before initialisation.
    void** GetEngineSession() const { return static_cast<void**>(engine_session_); }

    // The entity list of the newest parsed-entity request: the entity at `index`, null past the end.
    ContentEntity* EntityAt(uint64_t index) const {
        return entities_ != nullptr && index < entity_count_ ? entities_[index] : nullptr;
    }
    uint64_t EntityCount() const { return entities_ != nullptr ? entity_count_ : 0; }

private:
    // What a check version reads of the parameters.
    struct CheckInputs {
        const CheckOptions* options;
        const oxa::vector_t<OptionPair>* pairs;
        const UserLists* lists;
        const oxa::vector_t<oxa::string_t>* strings;  // null: none
        const char* check_text;
    };

    enum Reads { kFirstThree, kStrings, kAll };
    static CheckInputs Inputs(const CheckParams& params, Reads reads);
    template <typename Params>
    method_result_t CheckUpgraded(const CheckEnvelopeV1* envelope, const CheckMessageData* message,
                                  const Params* params);
    template <typename Params>
    method_result_t RecheckUpgraded(const Params* params);
    method_result_t CheckCurrent(const CheckEnvelope* envelope, const CheckMessageData* message,
                                 const CheckParams* params, Reads reads);
    method_result_t RecheckCurrent(const CheckParams* params, Reads reads);
    method_result_t InitWith(CVEXDataBase* database, const SessionInitRecord* record, bool batched);
    method_result_t AttachDatabase(CVEXDataBase* database);
    void AttachEnvironment();
    method_result_t AttachCloud(CVEXDataBase* database);
    method_result_t RunCheck(const CheckEnvelope* envelope, const CheckMessageData* message,
                             const CheckInputs& inputs);
    method_result_t RunRecheck(const CheckInputs& inputs);
    // Replaces the engine lists of the last check with copies of the given ones, when there are any.
    method_result_t PrepareUserLists(const UserLists* lists, bool* present);
    void DestroyUserLists();
    void SetStrings(const oxa::vector_t<oxa::string_t>* strings);
    // A copy of the pairs from the allocator, null for none or when it cannot be had.
    OptionPair* CopyPairs(const oxa::vector_t<OptionPair>& pairs);
    method_result_t SwitchMassMail(const CheckOptions& options);
    void DestroyEnvironment();
    void FreeEntityList();
    template <typename Record>
    method_result_t PassRecord(const char* name, int (*call)(void**, Record*), Record* record);
    template <typename Request>
    method_result_t MakeEntitiesIterator(oxa::IObject** out, Request&& request);

    // The database and the engine session on it.
    oxa::RefPtr<vex_engine590::IVEXDataBase> database_;
    void* engine_session_ = nullptr;
    EngineSessionParameters* environment_ = nullptr;
    VEXAllocator engine_allocator_;
    VEXUserLists engine_lists_{};
    VEXAddressBook strings_{};
    CheckOptionList pairs_{};
    EngineCheckOptions engine_options_{};
    VEXEnvelope engine_envelope_{};
    CheckEnvelope upgraded_envelope_{};
    void** database_handle_ = nullptr;
    oxa::IServiceLocator* cloud_context_ = nullptr;
    CVEXDataBase* cloud_database_ = nullptr;
    // What the initialisation record brought.
    oxa::RefPtr<oxa::IAllocator> caller_allocator_;
    oxa::RefPtr<oxa::IObject> caller_sink_;
    BatchedSinkContext sink_context_{};
    VEXAllocator* caller_record_ = nullptr;
    // Kept for the session's life; the engine gets none of it, as its second parameter is the
    // session's resolver and this engine never calls a notification record.
    NotificationCallback* notification_ = nullptr;
    CloudTransportCallbacks* cloud_ = nullptr;
    EnvironmentProxy* environment_proxy_ = nullptr;
    VEXAllocator proxy_allocator_{};
    // The engine's entity list of the last parsed-entity request.
    ContentEntity** entities_ = nullptr;
    uint32_t entity_count_ = 0;
};

}  // namespace vex_engine
