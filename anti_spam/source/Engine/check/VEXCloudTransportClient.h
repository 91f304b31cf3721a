#pragma once

// The cloud transport client of one message check: it builds the reputation request and the
// notification from the check context as version-2 packets, frames them for the host's callbacks
// and answers the rules' questions about the service's response.

#include <cstddef>
#include <cstdint>
#include <map>

#include "CloudTransport.h"
#include "DIdavo/EString.h"
#include "DIdavo/VEXAllocator.h"
#include "DIdavo/VexStdAllocator.h"
#include "UniqueStringsBuffer.h"
#include "cloud_records/Packet.h"

class PQMCheckContext;
class VEXMsgCheckContext;
struct query_res_t;

// The operations in their slot order, and the client's state.
class VEXCloudTransportClientBase {
public:
    // The limits in the order the rules' configuration is asked for them.
    enum Limit : int {
        kRequestSize,
        kUrlSize,
        kUrlsNumber,
        kIvh12Size,
        kIvh13Size,
        kIvhsNumber,
        kFileNamesNumber,
        kPqm2RequestsNumber,
        kMd5Terms,
        kLimitCount
    };
    static const char* const kLimitNames[kLimitCount];
    static const int64_t kLimitDefaults[kLimitCount];

    // Throws VEXErrorException (3) when the strings buffer cannot be made.
    explicit VEXCloudTransportClientBase(const VEXAllocator* allocator);
    virtual ~VEXCloudTransportClientBase();
    VEXCloudTransportClientBase(const VEXCloudTransportClientBase&) = delete;
    VEXCloudTransportClientBase& operator=(const VEXCloudTransportClientBase&) = delete;

    virtual int SetRequestString(const char* key, const char* value) = 0;
    virtual int RequestFill(VEXMsgCheckContext* context) = 0;
    virtual int RequestSerialize() = 0;
    virtual int SetNotifyString(const char* key, const char* value) = 0;
    virtual const char* GetNotifyString(const char* key) = 0;
    virtual int NotifyFill(VEXMsgCheckContext* context, unsigned status, unsigned method, int rate) = 0;
    virtual int NotifySerialize() = 0;
    virtual int Send(const CloudTransportCallbacks* callbacks, unsigned timeout_ms) = 0;
    virtual int SendNotify(const CloudTransportCallbacks* callbacks) = 0;
    virtual int ResponseDeserialize() = 0;
    virtual const char* GetAnswerString(const char* key) = 0;
    virtual int ReadAnswer(int* out) = 0;
    virtual int SetLimits(VEXMsgCheckContext* context) = 0;
    virtual int GetPQM2Result(PQMCheckContext* checksum_context, query_res_t* results) = 0;

    int64_t GetLimit(Limit which) const { return limits_[which]; }
    const TEString<char>& GetRequestBytes() const { return request_bytes_; }
    const dwc::CC_Packet& GetPacket() const { return packet_; }

protected:
    using OffsetMap = std::map<uint64_t, uint64_t, std::less<uint64_t>,
                               VexStdAllocator<std::pair<const uint64_t, uint64_t>, ThrowBadAlloc>>;

    const VEXAllocator* allocator_;
    dwc::CC_Packet packet_;
    TEString<char> request_bytes_;
    TEString<char> notify_bytes_;
    CloudResponse response_{nullptr, 0};
    int64_t limits_[kLimitCount];
    UniqueStringsBuffer strings_;
    OffsetMap request_strings_;
    OffsetMap notify_strings_;
};

class VEXCloudTransportClient final : public VEXCloudTransportClientBase {
public:
    // The factory the check context is given: null when memory runs out.
    static VEXCloudTransportClientBase* Create(const VEXAllocator* allocator);

    using VEXCloudTransportClientBase::VEXCloudTransportClientBase;

    int SetRequestString(const char* key, const char* value) override;
    int RequestFill(VEXMsgCheckContext* context) override;
    int RequestSerialize() override;
    int SetNotifyString(const char* key, const char* value) override;
    const char* GetNotifyString(const char* key) override;
    int NotifyFill(VEXMsgCheckContext* context, unsigned status, unsigned method, int rate) override;
    int NotifySerialize() override;
    int Send(const CloudTransportCallbacks* callbacks, unsigned timeout_ms) override;
    int SendNotify(const CloudTransportCallbacks* callbacks) override;
    int ResponseDeserialize() override;
    const char* GetAnswerString(const char* key) override;
    int ReadAnswer(int* out) override;
    int SetLimits(VEXMsgCheckContext* context) override;
    int GetPQM2Result(PQMCheckContext* checksum_context, query_res_t* results) override;

private:
    // A limit as a count or size: a negative one is 0.
    uint64_t Bound(Limit which) const { return limits_[which] < 0 ? 0 : static_cast<uint64_t>(limits_[which]); }
    void SelectUnlessHeld(int32_t alternative);
    int StoreString(OffsetMap& map, const char* key, const char* value);
    void AppendUrls(VEXMsgCheckContext* context, dwc::SequenceOF<dwc::CC_Request2Item>& items);
    void AppendImageSignatures(VEXMsgCheckContext* context, dwc::SequenceOF<dwc::CC_Request2Item>& items);
    void AppendAttachmentNames(VEXMsgCheckContext* context, dwc::SequenceOF<dwc::CC_Request2Item>& items);
    int AppendTermSums(VEXMsgCheckContext* context);
    void AppendStringsItem(const OffsetMap& map, dwc::StringMap* target);
    int Frame(const TEString<char>& bytes, uint8_t timeout_byte, TEString<char>* frame);
    const dwc::StringMap* AnswerStrings() const;
};

// The "%i" reading of an answer: sign, "0x" for hexadecimal, a leading 0 for octal, stopping at
// the first character that is no digit; a value beyond 32 bits saturates at the nearer bound.
int ReadAnswerNumber(const char* text);
