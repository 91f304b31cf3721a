#pragma once

// The object through which the rule scripts judge one message: it joins the checksum, image,
// DNS and filtration sub-contexts, keeps the rules' attributes, registers and rate, hands out the
// message's texts, parts, entities, header sets and URLs, matches the user lists, drives the
// cloud requests and completes the sub-contexts' work through their hooks. The engine builds one
// per check and reads back registers 16 and 17, the rate, "options_result", the headers added to
// set 0, the statistics and quarantine texts and the executed rules.

#include <cstddef>
#include <cstdint>

#include "DIdavo/DynamicContext.h"
#include "DIdavo/EString.h"
#include "CFLibCheckContext.h"
#include "ContentEntityIterator.h"
#include "DNSCheckContext.h"
#include "IVHCheckContext.h"
#include "LantrelSessionContext.h"
#include "PQMCheckContext.h"
#ifdef VEX_OLDER_GENERATION
#include "OlderPQMCheckContext.h"
#endif
#include "DIdavo/VEXAllocator.h"
#include "MimeReceivedIterator.h"
#include "ServiceCheckContext.h"
#include "UniqueStringsBuffer.h"
#include "VEXCheckInputs.h"
#include "VEXEnvelope.h"
#include "VEXHeaders.h"

struct CloudTransportCallbacks;
struct lua_State;
struct VEXDNSResolver;
class VEXCloudTransportClientBase;
class ContentEntity;
class ContentInterpreter;
class VEXListData;

// The route-address record the checksum sub-context asks the message check for.
struct Pqm2Attr {
    uint32_t source;
    uint32_t route[4];  // the address bytes as stored
    uint8_t probability;  // 255: not set
};
namespace DnsResolver {
class IResolver;
}
namespace darod {
struct ISearcher;
}

// Makes a cloud client on the allocator; null when it cannot.
using VEXCloudTransportClientFactory = VEXCloudTransportClientBase* (*)(const VEXAllocator* allocator);

// The engine environment of a check.
struct VEXCheckEnvironment {
    const VEXAllocator* allocator;
    VEXDNSResolver* resolver;
    const CloudTransportCallbacks* cloud_transport;  // null when the host gave none
    VEXCloudTransportClientFactory make_cloud_client;
};

// The local shingle base of the engine, as the check asks it.
class VEXLocalBase {
public:
    // 0 with the found value (all ones: nothing found), or an engine error code.
    virtual int Search(ContentInterpreter* interpreter, uint64_t* value) = 0;

protected:
    ~VEXLocalBase() = default;
};

namespace msgctx_bases {
// The older generation's checksum sub-context asks the checksum library of the context.
#ifdef VEX_OLDER_GENERATION
using PQMCheckContext = ::OlderPQMCheckContext;
#else
using PQMCheckContext = ::PQMCheckContext;
#endif
using IVHCheckContext = ::IVHCheckContext;
using DNSCheckContext = ::DNSCheckContext;
using CFLibCheckContext = ::CFLibCheckContext;
}  // namespace msgctx_bases

class VEXMsgCheckContext : public msgctx_bases::PQMCheckContext,
                           public msgctx_bases::IVHCheckContext,
                           public msgctx_bases::DNSCheckContext,
                           public msgctx_bases::CFLibCheckContext {
public:
    // Iterator kinds of MsgPartsIteratorStart.
    enum : int {
        MSG_PARTS_ITERATOR_TYPE_RAW = 1,
        MSG_PARTS_ITERATOR_TYPE_TEXT_RAW = 2,
        MSG_PARTS_ITERATOR_TYPE_TEXT_CF_UTF8 = 3,
        MSG_PARTS_ITERATOR_TYPE_CF_RESULT = 4,
        MSG_PARTS_ITERATOR_TYPE_ATTACHMENT = 5,
    };

    // Failures are reported through GetConstructionResult (0 when usable); a sub-context's
    // VEXErrorException reaches the caller. Every pointer argument but the interpreter, the
    // settings and the environment may be null; the envelope, the user lists, the Lua state, the
    // real-time session, the local base and the spoof checker must outlive the context.
    VEXMsgCheckContext(ContentInterpreter* interpreter, const VEXEnvelope* envelope,
                       const VEXCheckSettings* settings, const VEXUserLists* user_lists,
                       const VEXAddressBook* address_book, const VEXInternalAttributes* internal_attributes,
                       uint64_t pqm_value, uint64_t pqm_unread, void* content_filter, IVHBase* ivh_base,
                       const VEXCheckEnvironment* environment, const dns_checker* template_checker, lua_State* L,
                       LantrelSessionContext* lantrel, dynamic_context_t* library_context, VEXLocalBase* local_base,
                       void* ivh_library_data, DnsResolver::IResolver* spf_data, darod::ISearcher* searcher,
                       uspoofing::Checker* spoof_checker, const char* in_quarantine);
    virtual ~VEXMsgCheckContext();
    VEXMsgCheckContext(const VEXMsgCheckContext&) = delete;
    VEXMsgCheckContext& operator=(const VEXMsgCheckContext&) = delete;

    int GetConstructionResult() const { return result_; }

    // Prepares the same message for a further check with new inputs; 0 or an engine error code.
    virtual int PrepareRecheck(const VEXInternalAttributes* internal_attributes, const VEXCheckSettings* settings,
                               const VEXUserLists* user_lists, const VEXAddressBook* address_book,
                               const char* in_quarantine);
    virtual int Reconfigure(const VEXUserLists* user_lists);
    virtual int SetOptionsAttributes(const VEXInternalAttributes* internal_attributes);
    virtual int SetEnvelopeAttributes();
    // False when any attribute could not be set.
    virtual bool SetSettingsAttributes(const VEXCheckSettings* settings);
    const VEXEnvelope* GetEnvelope() override { return envelope_; }
    const VEXCheckSettings* GetSettings() const { return settings_; }
    virtual bool SetAttributeInt(const char* name, int32_t value);
    virtual bool SetAttributeUInt(const char* name, uint32_t value);

    // Attributes, registers and rate.
    bool SetAttribute(const char* name, const char* value) override;
    const char* GetAttribute(const char* name) override;
    bool DelAttribute(const char* name) override;
    void DelAllAttributes() override;
    int GetRegister(unsigned index) override;
    bool SetRegister(unsigned index, int value) override;
    bool AddRegister(unsigned index, int delta) override;
    int GetRate() override { return rate_; }
    bool SetRate(int rate) override;
    bool AddRate(int delta) override;

    // User lists and phrases; the getters give the list object, null when absent.
    virtual VEXListData* GetUserBlackPhrasesList();
    virtual VEXListData* GetUserWhitePhrasesList();
    virtual VEXListData* GetUserBlackEmailList();
    virtual VEXListData* GetUserWhiteEmailList();
    virtual VEXListData* GetUserBlackIPList();
    virtual VEXListData* GetUserWhiteIPList();
    virtual VEXListData* GetUserDNSBLList();
    virtual VEXListData* GetUserSURBLList();
    bool IPInUserBlackIPList() override;
    bool IPInUserWhiteIPList() override;
    bool EmailInUserBlackEmailList(const char* email) override;
    bool EmailInUserWhiteEmailList(const char* email) override;
    virtual int GetPhrasesFoundRate(VEXListData* list, UniqueStringsBuffer* found);
    int UserBlackPhrasesFoundInTextRate() override;
    bool UserBlackPhrasesFoundInText() override;
    int UserWhitePhrasesFoundInTextRate() override;
    bool UserWhitePhrasesFoundInText() override;

    // Message data and parts.
    const char* GetPrologRAW(size_t* length) override;
    const char* GetEpilogRAW(size_t* length) override;
    const char* GetSubjectUTF8(size_t* length) override;
    const char* GetHeadersRAW(size_t* length) override;
    size_t GetMsgSize() override;
    size_t GetMsgBodySize() override;
    void AddressBookIteratorStart() override { address_cursor_ = 0; }
    size_t AddressBookSize() override { return address_count_; }
    const char* GetAddressBookEmail(size_t* length) override;

    // URL lists.
    void MsgUrlsIteratorStart(bool without_duplicates) override;
    size_t GetMsgUrlsCount() override;
    size_t GetMsgUrlsCountWithoutDups() override;
    const char* GetMsgUrl(size_t* length) override;
    size_t GetPdfUrlsCount() override;
    const char* GetPdfUrl(size_t index, size_t* length) override;
    size_t GetAllUrlsCount() override;
    const char* GetAllUrl(size_t index, size_t* length) override;

    void MsgPartsIteratorStart(int type) override;
    const char* GetMsgPartData(size_t* length) override;
    const void* GetMsgPartCFResult(size_t* length) override;
    const mime::Attachment* GetMsgPartAttachment() override;
    Features::IHtmlFeaturesReader* GetHtmlFeatures() override;
    int GetCategoryIDFromMsgPartData(const void* cf_result, int index) override;
    VEXHeaders* GetHeaders(int which) override { return headers_.GetHeader(which); }
    bool IsMessageComplete() override;

    // Sub-context hooks and the operations that complete them.
    unsigned CallIVH() override;
    unsigned SendToCloud(unsigned timeout_seconds) override;
    unsigned CloudSetRequestString(const char* key, const char* value) override;
    unsigned CloudGetAnswer1(int* value) override;
    const char* CloudGetAnswerString(const char* key) override;
    unsigned CloudGetPQM2Result() override;
    unsigned CloudSendNotify(unsigned status, unsigned method, int rate) override;
    unsigned CloudSetNotifyString(const char* key, const char* value) override;
    int GetNewLantrelBase() override;
    bool IsIPLocalOrZero() override;
    virtual int SetIVHAttributes();
    int SetIpFromResolvedName(const char* name) override;
    void Logger(unsigned level, const char* text) override;

    // What the cloud transport client calls while it fills a request.
    virtual int CheckSafeUrl(const char* url, size_t length, int64_t* first, int64_t* second);
    virtual int GetConfigParameter(const char* name, int* value);
    // Null when the index is out of range.
    virtual const char* GetAttachmentName(int index);
    // 0xFFFFFFFF when the index is out of range.
    virtual uint32_t GetPartSize(int index);
    int GetAttachmentNamesCount() const { return static_cast<int>(name_offsets_count_); }

    unsigned AddExecutedRule(const char* rule_id, int value) override;
    virtual dynamic_context_t* GetLibraryContext() { return library_context_; }
    unsigned CheckQuarantineCRC(unsigned crc) override;
    double CheckLocalBase() override;
    MimeReceivedIterator GetReceivedIterator() override;
    virtual int GetFirstRouteIp(VEXIPAddress* out);
    unsigned SaveDocumentStatistics(const char* text) override;
    ContentEntityIterator* GetCEIterator() override;
    unsigned InitTorvikRules() override;
    uspoofing::Checker* GetSpoofChecker() override { return spoof_checker_; }
    const char* GetInQuarantineContext() const override;
    unsigned SetOutQuarantineContext(const char* text) override;
    int FillDNSCheckerRuntimeInfo() override;
    int SetDNSCheckerRuntimeInfo(dns_checker* checker) override;
    int SetCFAttributes() override;
    // The route-address record of the checksum sub-context; the hook without a record fills the
    // context's own, which GetPqm2Attr gives.
    int FillPqm2Attr(Pqm2Attr* record);
    unsigned FillPqm2Attr() override;
    const Pqm2Attr& GetPqm2Attr() const { return pqm2_attr_; }
    // The engine's spam probability of the check (-1: not set), which the route record carries.
    void SetSpamProbability(int8_t probability) { spam_probability_ = probability; }

    // Read by the engine after the rules have run; empty texts when none.
    const char* GetLuaStatisticsInfo() const;
    const char* GetOutQuarantineContext() const;
    ServiceCheckContext& GetServiceContext() { return service_; }
    // The four match sets of the user lists.
    UniqueStringsBuffer& GetWhitePhrasesFound() { return white_phrases_found_; }
    UniqueStringsBuffer& GetBlackPhrasesFound() { return black_phrases_found_; }
    UniqueStringsBuffer& GetWhiteEmailsFound() { return white_emails_found_; }
    UniqueStringsBuffer& GetBlackEmailsFound() { return black_emails_found_; }

    // Extracts the sender addresses once and selects the IP-from record; 0 or 3.
    int GetIPS();
    const VEXIPAddress* GetSenderAddresses(uint64_t* count) const {
        *count = sender_count_;
        return senders_;
    }
    // The IP-from record: address, mask, IPv6 address, mask and length (0 when none).
    struct IpFrom {
        VEXIPAddress v4;
        VEXIP6Address v6;
        uint64_t length;
    };
    const IpFrom& GetIpFrom() const { return ip_from_; }
    const char* GetSystemName() const { return system_name_.Data() != nullptr ? system_name_.Data() : ""; }

    // Reads the rules' global "MinLongShinglesCount" into the checksum sub-context.
    void ReadMinLongShinglesCount();
    int CollectPdfUrls();
    int CollectAllUrls();

    // The eighteen image statistics in the order of their names.
    static constexpr int kImageStatCount = 18;
    static const char* const kImageStatNames[kImageStatCount];
    const uint32_t* GetImageStatistics() const { return image_stats_; }

private:
    struct UrlEntry {
        const char* data;
        uint64_t length;
    };
    class UrlList;
    class EntityIterator;

    bool SetMimeIssuesAttribute();
    void Construct(const VEXCheckSettings* settings, const VEXUserLists* user_lists,
                   const VEXAddressBook* address_book, const char* in_quarantine);
    void ReleaseOwned();
    int AddMimeData();
    int WalkMimeTree();
    int AddParameter(MimeEntity* entity, bool disposition, const char* name);
    int AddFilename(const char* text, size_t size);
    void SetClientAddressAttribute();
    int SetCategoryAttribute();
    int GetRouteIps(VEXIPAddress* records, int room);
    int CallRuleFunction(const char* name, int arguments, int results, const char* argument);
    bool CloudUsable(const char* operation, bool notification);
    bool MatchUserIP(VEXListData* list);
    bool MatchUserEmail(VEXListData* list, UniqueStringsBuffer* found, const char* email, const char* who);
    const char* PartStep(size_t* length);
    int AssignText(TEString<char>& text, const char* value);
    void FreeAddressBook();
    int CopyAddressBook(const VEXAddressBook* book);
    void DestroyEntityIterator();
    void ClearUrlLists();
    void DestroyUrlLists();
    void CreateCloudClient();
    void DestroyCloudClient();

    const VEXAllocator* allocator_;
    dynamic_context_t* library_context_;
    ContentInterpreter* interpreter_;
    const VEXEnvelope* envelope_;
    const VEXInternalAttributes* internal_attributes_;
    const VEXUserLists* user_lists_ = nullptr;
    VEXCheckEnvironment environment_;  // a copy: callers may pass a record of their own frame
    lua_State* lua_;
    LantrelSessionContext* lantrel_;
    VEXLocalBase* local_base_;
    uspoofing::Checker* spoof_checker_;

    VEXCheckSettings* settings_ = nullptr;
    int result_ = 0;
    ServiceCheckContext service_;
    UniqueStringsBuffer white_phrases_found_;
    UniqueStringsBuffer black_phrases_found_;
    UniqueStringsBuffer white_emails_found_;
    UniqueStringsBuffer black_emails_found_;
    UniqueStringsBuffer attribute_names_;
    UniqueStringsBuffer attribute_values_;
    int32_t registers_[1024] = {};
    int32_t rate_ = 0;
    VEXFullHeaders headers_;
    TEString<char> system_name_;
    char* recipients_text_ = nullptr;
    TEString<char> statistics_;
    TEString<char> in_quarantine_;
    TEString<char> out_quarantine_;

    char** address_book_ = nullptr;
    size_t* address_lengths_ = nullptr;
    size_t address_count_ = 0;
    size_t address_cursor_ = 0;

    int parts_type_ = 0;
    ContentEntity* parts_next_ = nullptr;
    ContentEntity* parts_current_ = nullptr;
    EntityIterator* entity_iterator_ = nullptr;

    UrlList* pdf_urls_ = nullptr;
    UrlList* all_urls_ = nullptr;
    bool pdf_urls_collected_ = false;
    bool all_urls_collected_ = false;

    VEXIPAddress* senders_ = nullptr;
    uint64_t sender_count_ = 0;
    uint64_t sender_capacity_ = 0;
    IpFrom ip_from_{};
    int32_t attachment_count_ = 0;

    // NUL-terminated names one after another, their offsets, and the part sizes.
    ByteBuffer names_;
    uint32_t* name_offsets_ = nullptr;
    uint32_t name_offsets_count_ = 0;
    uint32_t name_offsets_capacity_ = 0;
    uint32_t* part_sizes_ = nullptr;
    uint32_t part_sizes_count_ = 0;
    uint32_t part_sizes_capacity_ = 0;

    VEXCloudTransportClientBase* cloud_client_ = nullptr;
    const CloudTransportCallbacks* cloud_transport_;
    bool request_sent_ = false;

    uint32_t image_stats_[kImageStatCount] = {};
    bool category_set_ = false;
    bool message_sizes_set_ = false;
    bool lantrel_refreshed_ = false;
    int lantrel_refresh_code_ = VEX_OK;
    bool match_sets_used_ = false;
    Pqm2Attr pqm2_attr_{0, {0, 0, 0, 0}, 255};
    int8_t spam_probability_ = -1;
};
