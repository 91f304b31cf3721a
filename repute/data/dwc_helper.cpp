/*
 * Turns the entries added by subject parsers into one encoded cloud request, and an encoded answer
 * into a verdict number. The constructor selects the request alternatives, Add appends to the list
 * inside them, and GetSerializedRequest encodes the packet through GrowingBuffer behind the prefix
 * bytes. Answers are decoded into a second packet, so reading one leaves the collected entries
 * alone. Exceptions in adding, encoding and decoding end in Caught, which traces them and gives a
 * result code.
 */
#include "dwc_helper.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "DIdavo/VEXAllocator.h"
#include "oxa/rtl/factory.h"
#include "trace_line.h"

namespace repute::data {
namespace {

// Null means std::realloc. A replacement must keep realloc's contract: the old bytes move to the
// new block, a failure returns null with the old block still valid, and the block can go to
// std::free, which the destructor calls.
std::atomic<BufferGrowth> g_growth{nullptr};

// The encoder's writer: appends to a block that grows to the larger of twice its size and what
// is needed. A growth that fails reports -1 and keeps what was written.
struct GrowingBuffer {
    uint8_t* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;

    GrowingBuffer() = default;
    GrowingBuffer(const GrowingBuffer&) = delete;
    GrowingBuffer& operator=(const GrowingBuffer&) = delete;
    ~GrowingBuffer() { std::free(data); }

    static int64_t Write(const void* bytes, int64_t count, void* context) {
        auto* self = static_cast<GrowingBuffer*>(context);
        const size_t n = static_cast<size_t>(count);
        if (self->capacity - self->size < n) {
            const size_t needed = self->size + n;
            const size_t doubled = self->capacity * 2;
            // With capacity 100 and size 90, 20 more bytes give max(110, 200) = 200, while 150
            // more give 240. The first write gets exactly what it needs, as twice zero is zero.
            const size_t capacity = doubled > needed ? doubled : needed;
            BufferGrowth growth = g_growth.load(std::memory_order_relaxed);
            void* block = growth != nullptr ? growth(self->data, capacity) : std::realloc(self->data, capacity);
            if (block == nullptr) {
                return -1;
            }
            self->data = static_cast<uint8_t*>(block);
            self->capacity = capacity;
        }
        std::memcpy(self->data + self->size, bytes, n);
        self->size += n;
        return count;
    }
};

const VEXAllocator* RecordAllocator() { return vex_default_allocator(); }

// Call it only inside a catch handler: the bare throw raises the current exception again to sort
// it by type, and without one it would end the program.
oxa::result_t Caught(oxa::ITracer* tracer, const char* operation) {
    try {
        throw;
    } catch (const std::exception& e) {
        TraceLine(tracer, oxa::trace_level::Error, operation, " std exception caught ", e.what());
    } catch (...) {
        TraceLine(tracer, oxa::trace_level::Error, operation, " unknown exception caught ");
    }
    return code::kUnexpected;
}

}  // namespace

void SetRequestBufferGrowth(BufferGrowth growth) { g_growth.store(growth); }

DwcHelper::DwcHelper(oxa::IServiceLocator* locator)
    : ObjectRootEx(locator), request_(RecordAllocator()), response_(RecordAllocator()) {
    // The outer choice comes first, since the inner record is reached through it. With both made
    // here, Add and GetSerializedRequest can use the getters without a null check.
    request_.Choose(dwc::CC_Packet::kReputationRequest);
    request_.Get_reputation_request()->Choose(dwc::CC_ReputationRequestPacket::kRequests);
}

oxa::result_t DwcHelper::Add(const oxa::string_t& text) {
    try {
        const dwc::String entry(RecordAllocator(), text.c_str());
        if (request_.Get_reputation_request()->Get_p_Requests()->Append(entry) != VEX_OK) {
            return code::kSubjectRefused;
        }
        return code::kSuccess;
    } catch (...) {
        return Caught(GetTracer(), "Add");
    }
}

oxa::result_t DwcHelper::SetRequestParams(const ReputationRequestParams* params) {
    if (params != nullptr) {
        params_ = *params;
    }
    return code::kSuccess;
}

oxa::result_t DwcHelper::GetSerializedRequest(oxa::vector_t<uint8_t>* bytes) {
    try {
        if (request_.Get_reputation_request()->Get_p_Requests()->size() == 0) {
            TraceLine(GetTracer(), oxa::trace_level::Debug, "GetSerializedRequest", " No data to send");
            return code::kSuccess;
        }
        GrowingBuffer buffer;
        // A request cut short by a failed growth must never be sent.
        if (request_.Encode(&GrowingBuffer::Write, &buffer).status != 0) {
            bytes->clear();
            return code::kUnexpected;
        }
        bytes->clear();
        // A 20-byte packet gives 24 bytes. The entries stay in request_, so a later call encodes
        // them again together with those added since.
        bytes->append(kRequestPrefix, sizeof kRequestPrefix);
        bytes->append(buffer.data, buffer.size);
        return code::kSuccess;
    } catch (...) {
        return Caught(GetTracer(), "GetSerializedRequest");
    }
}

oxa::result_t DwcHelper::ExtractReputationVerdict(const oxa::vector_t<uint8_t>& bytes, int32_t* verdict) {
    try {
        if (bytes.empty()) {
            TraceLine(GetTracer(), oxa::trace_level::Debug, "ExtractReputationVerdict", " Empty buffer passed");
            return code::kSuccess;
        }
        response_.Clear();
        const dwc::CodecResult decoded = response_.Decode(bytes.data(), static_cast<int64_t>(bytes.size()));
        // Null when the packet decoded well but holds another alternative, such as a plain
        // response; hence both tests below. The pointer leads into response_, which the next call
        // clears.
        const dwc::CC_ReputationResponsePackets* answer = response_.Get_reputation_response();
        if (decoded.status != 0 || answer == nullptr) {
            TraceLine(GetTracer(), oxa::trace_level::Error, " Can't parse packet");
            return code::kNoVerdict;
        }
        for (const dwc::ReputationResponsePart& part : answer->p_responses) {
            for (const dwc::String& text : part.p_answerStrings) {
                TraceLine(GetTracer(), oxa::trace_level::Debug, "Reputation answer: query=",
                          std::string_view(text.Text(), text.Length()), " code:", part.p_answerCode.Selector());
            }
        }
        const oxa::result_t rc = ConvertResponseToVerdict(answer->p_reputationVerdict.Selector(), verdict);
        // kServerTimeout has its top bit clear, so it is not negative and passes through to the
        // caller; failures become kNoVerdict.
        if (rc < 0) {
            TraceLine(GetTracer(), oxa::trace_level::Error, " Can't get reputation verdict from packet");
            return code::kNoVerdict;
        }
        return rc;
    } catch (...) {
        return Caught(GetTracer(), "ExtractReputationVerdict");
    }
}

// Answer numbers are not verdict numbers, though some are equal: trusted (1) and not detected (6)
// both give 6. Each branch writes the verdict, even when the result is a failure.
oxa::result_t DwcHelper::ConvertResponseToVerdict(int32_t answer, int32_t* verdict) {
    switch (answer) {
        case dwc::ResponseAnswer::kTrusted:
        case dwc::ResponseAnswer::kNotDetected:
            *verdict = kVerdictClean;
            return code::kSuccess;
        case dwc::ResponseAnswer::kSpam:
            *verdict = kVerdictSpam;
            return code::kSuccess;
        case dwc::ResponseAnswer::kProbableSpam:
            *verdict = kVerdictProbableSpam;
            return code::kSuccess;
        case dwc::ResponseAnswer::kServerTimeout:
            *verdict = kVerdictNone;
            return code::kServerTimeout;
        // Takes in kNone, kServerError and a choice with nothing selected (-1).
        default:
            *verdict = kVerdictNone;
            TraceLine(GetTracer(), oxa::trace_level::Error, "ConvertResponseToVerdict", " unspecified cloud verdict ",
                      answer);
            return code::kNoVerdict;
    }
}

oxa::result_t CreateDwcHelper(oxa::IServiceLocator* locator, IDwcHelper** helper) {
    return oxa::CreateLocatorObject<DwcHelper>(locator, IDwcHelper::iid, reinterpret_cast<void**>(helper));
}

}  // namespace repute::data
