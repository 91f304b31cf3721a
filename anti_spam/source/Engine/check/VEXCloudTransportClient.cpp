/*
 * Builds, frames and exchanges the cloud packets of a message check. A request runs through
 * RequestFill, RequestSerialize, Send and ResponseDeserialize, after which its answers can be
 * read; a notification runs through NotifyFill, NotifySerialize and SendNotify. One packet_ holds
 * the request, the response or the notification in turn, so answers must be read before a
 * notification is begun. Strings set by callers wait in strings_ and two offset maps until a
 * serialize step copies them into the packet. The Append helpers that fill items throw on failure,
 * and the fill and serialize steps turn that into error codes.
 */
#include "VEXCloudTransportClient.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "DIdavo/VEXError.h"
#include "DIdavo/VexMemory.h"
#include "DIdavo/digest_utils.h"
#include "DIdavo/vex_log.h"
#include "VEXMsgCheckContext.h"
#include "dwc/encoding.h"

namespace {

using Items = dwc::SequenceOF<dwc::CC_Request2Item>;
using NotifyItems = dwc::SequenceOF<dwc::CC_Notify2Item>;

constexpr uint64_t kStringsStep = 4096;
constexpr uint32_t kStringsHashBits = 10;
// The most answer blobs GetPQM2Result passes on; it is fixed, whatever the configured limit on
// requests.
constexpr uint64_t kMaxPqm2Blobs = 8;
constexpr size_t kDigestText = 33;  // 32 hex digits and the separator

// The address as four octets: zeros for a missing, unusable or private one.
void AppendAddress(dwc::SequenceOF<uint64_t>& target, const VEXIPAddress* address) {
    uint8_t octets[4] = {};
    if (address != nullptr) {
        const uint8_t a = address->p1, b = address->p2;
        const bool all_zero = a == 0 && b == 0 && address->p3 == 0 && address->p4 == 0;
        const bool broadcast = a == 255 && b == 255 && address->p3 == 255 && address->p4 == 255;
        const bool local = a == 127 || a == 10 || (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168);
        if (!all_zero && !broadcast && !local) {
            octets[0] = a;
            octets[1] = b;
            octets[2] = address->p3;
            octets[3] = address->p4;
        }
    }
    // Four elements are added in either case, so the receiver can tell an unusable address only by
    // its zeros, not by a shorter list.
    for (uint8_t octet : octets) target.PushBack(octet);
}

// Removes "user:password@" after the first "//", as a scan of the authority finds it.
void DropUserInfo(TEString<char>& url) {
    const char* text = url.Data();
    if (text == nullptr) return;
    const char* slashes = std::strstr(text, "//");
    if (slashes == nullptr) return;
    const int64_t from = slashes - text + 2;
    const int64_t length = url.Length();
    bool colon_seen = false;
    for (int64_t i = from; i < length; ++i) {
        const char c = text[i];
        if (c == '/' || c == '?' || c == '#' || c == '[' || c == ']' || c == '\0') return;
        // A second colon before any '@' does not fit "user:password", and the URL is left as it
        // is.
        if (c == ':') {
            if (colon_seen) return;
            colon_seen = true;
        }
        if (c == '@') {
            // An '@' that is the last character has no host after it, so nothing is removed.
            if (i + 1 < length) url.Erase(from, i + 1 - from);
            return;
        }
    }
}

// An exception that carries code 0 would look like success to the caller, so it is reported as an
// internal error.
int CodeOf(const VEXErrorException& e) { return e.code != 0 ? e.code : VEX_ERROR_INTERNAL; }

#ifdef VEX_OLDER_GENERATION
// The older checksum sub-context's requests go out as the checksum servers' own packets, with the
// message's route record as their attributes.
int AppendChecksumRequests(VEXMsgCheckContext* context, const VEXAllocator* allocator,
                           dwc::SequenceOF<dwc::OctetString>& blobs, uint64_t requests) {
    // Leaving here keeps a failure to fetch the route record from failing a request that has no
    // checksum packets to send.
    if (requests == 0) return VEX_OK;
    Pqm2Attr route{};
    if (int rc = context->FillPqm2Attr(&route); rc != VEX_OK) return rc;
    const Pqm2RequestAttributes attributes{
        {route.source, route.route[0], route.route[1], route.route[2], route.route[3]}, route.probability};
    uint8_t packet[OlderPQMCheckContext::kCloudRequestSize];
    for (uint64_t i = 0; i < requests; ++i) {
        // One stack buffer serves each request in turn, and length says how much of it this
        // request filled.
        const int length = context->AppendCloudRequestData(static_cast<unsigned>(i), &attributes, packet);
        blobs.PushBack(dwc::OctetString(allocator, reinterpret_cast<const char*>(packet), length));
    }
    return VEX_OK;
}
#endif

}  // namespace

// Names and defaults are paired by position only: SetLimits reads name i into limits_[i], which
// starts as kLimitDefaults[i]. A new limit must take the same place in both tables and in the
// indexes given to Bound.
const char* const VEXCloudTransportClientBase::kLimitNames[kLimitCount] = {
    "CloudRequestSizeLimit", "CloudURLSizeLimit",         "CloudURLsNumberLimit",
    "CloudIVH12SizeLimit",   "CloudIVH13SizeLimit",       "CloudIVHsNumberLimit",
    "CloudFileNamesNumberLimit", "CloudPQM2RequestsNumberLimit", "CloudMD5TermsLimit"};
const int64_t VEXCloudTransportClientBase::kLimitDefaults[kLimitCount] = {10000, 5000,  30, 10000, 10000,
                                                                          30,    10,    8,  10};

VEXCloudTransportClientBase::VEXCloudTransportClientBase(const VEXAllocator* allocator)
    : allocator_(allocator),
      packet_(allocator),
      request_bytes_(allocator),
      notify_bytes_(allocator),
      strings_(allocator, kStringsStep, kStringsStep, kStringsStep, kStringsHashBits),
      request_strings_(OffsetMap::allocator_type(allocator)),
      notify_strings_(OffsetMap::allocator_type(allocator)) {
    // The defaults are in force from construction, so a limit read before SetLimits still has a
    // value.
    std::memcpy(limits_, kLimitDefaults, sizeof limits_);
}

// Send hands allocator_ to the callback for the answer's memory, so the same allocator must free
// it.
VEXCloudTransportClientBase::~VEXCloudTransportClientBase() { VEXFree(allocator_, response_.data); }

// Returns null when construction throws anything; no exception leaves this call.
VEXCloudTransportClientBase* VEXCloudTransportClient::Create(const VEXAllocator* allocator) {
    try {
        return vex::New<VEXCloudTransportClient>(allocator, allocator);
    } catch (...) {
        return nullptr;
    }
}

// Selects only on a change, so that a string set after RequestFill or NotifyFill does not disturb
// the items already in the packet.
void VEXCloudTransportClient::SelectUnlessHeld(int32_t alternative) {
    if (packet_.Selector() != alternative) packet_.Select(alternative);
}

// The maps hold offsets into strings_, which requests and notifications share. A key already
// stored resolves to its existing offset, so setting "a" to "1" and then to "2" leaves one entry
// that points to the second value. The first value's bytes are not removed here.
int VEXCloudTransportClient::StoreString(OffsetMap& map, const char* key, const char* value) {
    const uint64_t key_at = strings_.Add(key, nullptr);
    if (key_at == ByteBuffer::kNoOffset) return VEX_ERROR_NO_MEMORY;
    const uint64_t value_at = strings_.AppendString(value);
    // The key may now be in strings_ with no map entry; a lookup then finds the key's offset but
    // no value, and reports the string as absent.
    if (value_at == ByteBuffer::kNoOffset) return VEX_ERROR_NO_MEMORY;
    try {
        map.insert_or_assign(key_at, value_at);
    } catch (const std::bad_alloc&) {
        return VEX_ERROR_NO_MEMORY;
    }
    return VEX_OK;
}

int VEXCloudTransportClient::SetRequestString(const char* key, const char* value) {
    // Null is refused, but an empty key or value is accepted and stored.
    if (key == nullptr || value == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
    try {
        SelectUnlessHeld(dwc::CC_Packet::kRequest2);
    } catch (const VEXErrorException& e) {
        return CodeOf(e);
    }
    return StoreString(request_strings_, key, value);
}

// This switches the packet to a notification. If a response was held, GetAnswerString returns null
// from then on, so an answer needed for the value must be read first.
int VEXCloudTransportClient::SetNotifyString(const char* key, const char* value) {
    if (key == nullptr || value == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
    try {
        SelectUnlessHeld(dwc::CC_Packet::kNotify2);
    } catch (const VEXErrorException& e) {
        return CodeOf(e);
    }
    return StoreString(notify_strings_, key, value);
}

const char* VEXCloudTransportClient::GetNotifyString(const char* key) {
    if (key == nullptr) return nullptr;
    uint64_t key_at = 0;
    // Finding the key in strings_ is not enough, since a request may have put it there; only an
    // entry in notify_strings_ makes it a notification string.
    if (strings_.Find(key, &key_at, nullptr) != 1) return nullptr;
    const auto found = notify_strings_.find(key_at);
    return found != notify_strings_.end() ? strings_.StringAt(found->second) : nullptr;
}

int VEXCloudTransportClient::SetLimits(VEXMsgCheckContext* context) {
    for (int i = 0; i < kLimitCount; ++i) {
        int value = 0;
        // A parameter that cannot be read leaves the limit as it was, which is the default or the
        // value of an earlier fill.
        if (context->GetConfigParameter(kLimitNames[i], &value) == VEX_OK) limits_[i] = value;
    }
    return VEX_OK;
}

// Works in two passes: each URL is trimmed and put into a set of unique texts, then the set is
// copied into the packet up to the number limit. Repeats therefore use up no room: with a limit of
// 30, forty URLs of which 25 differ are all represented.
void VEXCloudTransportClient::AppendUrls(VEXMsgCheckContext* context, Items& items) {
    // The unique set holds the bytes taken, so memory follows what the URLs give, not their count.
    UniqueStringsBuffer unique(allocator_, kStringsStep, kStringsStep, kStringsStep, kStringsHashBits);
    TEString<char> part(allocator_);
    const uint64_t size_limit = Bound(kUrlSize);
    context->MsgUrlsIteratorStart(false);
    size_t length = 0;
    while (const char* url = context->GetMsgUrl(&length)) {
        int64_t start = 0, end = 0;
        if (int rc = context->CheckSafeUrl(url, length, &start, &end); rc != VEX_OK) throw VEXErrorException(rc);
        // A start past the end must be refused before the subtraction below, which is unsigned and
        // would wrap to a huge length.
        if (start > static_cast<int64_t>(length)) throw VEXErrorException(VEX_ERROR_INVALID_ARGUMENT);
        const uint64_t from = start < 0 ? 0 : static_cast<uint64_t>(start);
        uint64_t take = length - from;
        // With length 20, start 5 and end 12, from is 5 and take falls from 15 to 7. An end before
        // the start sets no bound, and the rest of the URL is taken.
        if (end - start >= 0 && static_cast<uint64_t>(end - start) < take) take = static_cast<uint64_t>(end - start);
        if (take > size_limit) take = size_limit;
        if (part.Assign(url + from, static_cast<int64_t>(take)) != VEX_OK) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        DropUserInfo(part);
        // A URL with nothing left after trimming is not sent, and takes no place in the list.
        if (part.Data() == nullptr || part.Data()[0] == '\0') continue;
        if (unique.Add(part.Data(), nullptr) == ByteBuffer::kNoOffset) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    // The item is added only after the collecting loop, so a failure there leaves no empty item
    // behind. A message without URLs still gets one, with an empty list.
    dwc::CC_Request2Item& item = items.EmplaceBack(allocator_);
    item.Select(4);
    dwc::SequenceOF<dwc::String>& urls = *item.Get_urls();
    const uint64_t room = Bound(kUrlsNumber);
    unique.Rewind();
    const char* text = nullptr;
    void* value = nullptr;
    // Room is tested first, so a limit of 0 sends an empty list without reading the set.
    while (static_cast<uint64_t>(urls.size()) < room && unique.Next(&text, &value) == 1)
        urls.PushBack(dwc::String(allocator_, text));
}

void VEXCloudTransportClient::AppendImageSignatures(VEXMsgCheckContext* context, Items& items) {
    dwc::CC_Request2Item& item = items.EmplaceBack(allocator_);
    item.Select(5);
    dwc::SequenceOF<dwc::CC_IVHSignature2>& signatures = *item.Get_ivh_signatures();
    const uint64_t room = Bound(kIvhsNumber);
    for (const IVHImageRecord& image : context->GetImageRecords()) {
        if (image.data == nullptr) continue;
        for (uint32_t i = 0; i < image.data->count; ++i) {
            // The limit counts signatures over all images together. Returning ends both loops and
            // keeps what was added so far.
            if (static_cast<uint64_t>(signatures.size()) >= room) return;
            const IVHSignatureEntry& signature = image.data->entries[i];
            const uint64_t size = signature.length;
            // Kinds 12 and 13 each have their own size limit, and other kinds pass at any size. A
            // signature that is too large is skipped whole, because a shortened one would be
            // different data, and it uses up no room.
            if ((signature.kind == 12 && size > Bound(kIvh12Size)) || (signature.kind == 13 && size > Bound(kIvh13Size)))
                continue;
            signatures.PushBack(dwc::CC_IVHSignature2(
                signature.kind, dwc::OctetString(allocator_, reinterpret_cast<const char*>(signature.data),
                                                 static_cast<int64_t>(size))));
        }
    }
}

// Sends digests in place of the attachment names themselves. Names are made unique before hashing,
// so the number limit counts distinct names.
void VEXCloudTransportClient::AppendAttachmentNames(VEXMsgCheckContext* context, Items& items) {
    UniqueStringsBuffer names(allocator_, kStringsStep, kStringsStep, kStringsStep, kStringsHashBits);
    // Names are read by index until the first null, which marks the end.
    for (int i = 0; const char* name = context->GetAttachmentName(i); ++i)
        if (names.Add(name, nullptr) == ByteBuffer::kNoOffset) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    dwc::CC_Request2Item& item = items.EmplaceBack(allocator_);
    item.Select(7);
    dwc::SequenceOF<dwc::RAW_MD5Signature>& sums = *item.Get_attachments_names_md5_summs();
    const uint64_t room = Bound(kFileNamesNumber);
    names.Rewind();
    const char* name = nullptr;
    void* value = nullptr;
    while (static_cast<uint64_t>(sums.size()) < room && names.Next(&name, &value) == 1) {
        dwc::RAW_MD5Signature sum;
        // The digest is the raw bytes, not hex text, and covers the name without its terminator.
        md5_buffer(name, std::strlen(name), sum.bytes);
        sums.PushBack(sum);
    }
}

// Adds the request's items to whatever the held request already contains, so it is meant to run
// once for each request. On an error the items added so far stay in packet_, and the request
// should not be serialized.
int VEXCloudTransportClient::RequestFill(VEXMsgCheckContext* context) {
    if (context == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
    try {
        SelectUnlessHeld(dwc::CC_Packet::kRequest2);
        SetLimits(context);
        Items& items = *packet_.Get_request2();
        // The envelope may be null: the client address then goes out as zeros and the sender as an
        // empty text.
        const VEXEnvelope* envelope = context->GetEnvelope();

        items.EmplaceBack(allocator_).Select(1);
        AppendAddress(*items[items.size() - 1].Get_sender_ip(), envelope != nullptr ? &envelope->client_address : nullptr);

        VEXIPAddress route{};
        if (int rc = context->GetFirstRouteIp(&route); rc != VEX_OK) return rc;
        items.EmplaceBack(allocator_).Select(2);
        AppendAddress(*items[items.size() - 1].Get_b_sender_ip(), &route);

        const char* mail_from = envelope != nullptr && envelope->mail_from != nullptr ? envelope->mail_from : "";
        items.EmplaceBack(allocator_).Select(3);
        // A missing sender is not left out; its item carries the MD5 of the empty string.
        md5_buffer(mail_from, std::strlen(mail_from), items[items.size() - 1].Get_sender_email_md5()->bytes);

        AppendUrls(context, items);
        // The item is missing when signatures were not made, but present with an empty list when
        // they were made and none qualified, so the two cases stay distinct.
        if (context->AreIVHSignaturesMade()) AppendImageSignatures(context, items);

        const char* category = context->GetAttribute("CATEGORY");
        items.EmplaceBack(allocator_).Select(6);
        if (items[items.size() - 1].Get_categories()->Assign(category != nullptr ? category : "", -1) != VEX_OK)
            return VEX_ERROR_NO_MEMORY;

        AppendAttachmentNames(context, items);

        const int filled = context->FillCloudRequestData();
        // A negative result counts as no requests. With a limit of 8, a result of 12 gives 8 and a
        // result of -1 gives 0.
        const uint64_t requests = std::min<uint64_t>(Bound(kPqm2RequestsNumber), filled < 0 ? 0 : filled);
        vex_log_debug("RequestFill: pqm2 requests number=%d", static_cast<int>(requests));
        dwc::CC_Request2Item& blobs = items.EmplaceBack(allocator_);
        blobs.Select(11);
#ifdef VEX_OLDER_GENERATION
        if (int rc = AppendChecksumRequests(context, allocator_, *blobs.Get_pqm2requests_as_blobs(), requests);
            rc != VEX_OK)
            return rc;
#else
        // In this build the blobs are empty, and only their number tells how many requests there
        // are.
        for (uint64_t i = 0; i < requests; ++i) blobs.Get_pqm2requests_as_blobs()->EmplaceBack(allocator_);
#endif

        dwc::CC_Request2Item& version = items.EmplaceBack(allocator_);
        version.Select(10);
        *version.Get_pqm2protocol_version() = 2;
    } catch (const VEXErrorException& e) {
        return CodeOf(e);
    } catch (const std::bad_alloc&) {
        return VEX_ERROR_NO_MEMORY;
    }
    return VEX_OK;
}

// Turns the stored offsets back into text and inserts each pair into the packet's map. A null
// result from the insertion is treated as lack of memory.
void VEXCloudTransportClient::AppendStringsItem(const OffsetMap& map, dwc::StringMap* target) {
    for (const auto& [key, value] : map) {
        if (target->InsertOrReplace(dwc::String(allocator_, strings_.StringAt(key)),
                                    dwc::String(allocator_, strings_.StringAt(value))) == nullptr)
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
}

// Encodes the packet into request_bytes_, which Send then uses. The strings are added here and not
// in RequestFill, so strings set after the fill still go out. Each call adds another strings item,
// so it is meant to run once for each filled request.
int VEXCloudTransportClient::RequestSerialize() {
    if (packet_.Selector() != dwc::CC_Packet::kRequest2) {
        vex_log_error("RequestSerialize: unknown data type");
        return VEX_ERROR_INVALID_DATA;
    }
    try {
        dwc::CC_Request2Item& strings = packet_.Get_request2()->EmplaceBack(allocator_);
        strings.Select(9);
        AppendStringsItem(request_strings_, strings.Get_lua_strings());
        // The sink appends, so bytes of an earlier encoding must be cleared or they would go out
        // in front of the new ones.
        request_bytes_.Assign(nullptr, 0);
        if (packet_.Encode(dwc::AppendToEStringSink, &request_bytes_).status != dwc::kCodecDone) {
            vex_log_error("RequestSerialize: libdwc serializing failed");
            return VEX_ERROR_INTERNAL;
        }
    } catch (const VEXErrorException& e) {
        return CodeOf(e);
    } catch (const std::bad_alloc&) {
        return VEX_ERROR_NO_MEMORY;
    }
    // The limit applies to the encoded bytes without the four-byte header. At the default, 10000
    // bytes pass and 10001 are refused. The bytes stay in request_bytes_ even then, so the caller
    // must heed the code and not go on to Send.
    if (static_cast<uint64_t>(request_bytes_.Length()) > Bound(kRequestSize)) {
        vex_log_debug("RequestSerialize: too big request, skipping it");
        return VEX_ERROR_CLOUD;
    }
    return VEX_OK;
}

// Puts four bytes in front of the encoded packet: three fixed ones and one for the timeout, which
// is 0 for a notification.
int VEXCloudTransportClient::Frame(const TEString<char>& bytes, uint8_t timeout_byte, TEString<char>* frame) {
    const char header[4] = {0x06, 0x01, 0x01, static_cast<char>(timeout_byte)};
    if (int rc = frame->Assign(header, 4); rc != VEX_OK) return rc;
    return frame->Append(bytes.Data(), bytes.Length());
}

// Makes one exchange and keeps the answer in response_ for ResponseDeserialize. It sends
// request_bytes_ as they stand, so RequestSerialize must have succeeded before. The bytes are not
// changed, and a retry can send them again.
int VEXCloudTransportClient::Send(const CloudTransportCallbacks* callbacks, unsigned timeout_ms) {
    if (callbacks == nullptr || callbacks->request == nullptr) {
        vex_log_error("Send: there is no callback to request");
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    TEString<char> frame(allocator_);
    // The header has one byte for the timeout, so 300 is written as 255, while the callback still
    // receives the full 300 as its own argument.
    if (int rc = Frame(request_bytes_, static_cast<uint8_t>(timeout_ms < 255 ? timeout_ms : 255), &frame);
        rc != VEX_OK) {
        vex_log_error("Send: inserting header failed");
        return rc;
    }
    // A retry after a failed exchange must neither leak the answer held nor read it again.
    VEXFree(allocator_, response_.data);
    response_ = {nullptr, 0};
    const int rc = callbacks->request(callbacks->user_data, allocator_, timeout_ms, frame.Data(),
                                      static_cast<size_t>(frame.Length()), &response_);
    // The callback's own code is returned unchanged. Anything it stored in response_ is freed by
    // the next Send or by the destructor.
    if (rc != 0) {
        vex_log_error("Send: sending callback failed");
        return rc;
    }
    if (response_.data == nullptr || response_.length == 0) {
        vex_log_error("Send: no response");
        return VEX_ERROR_INVALID_DATA;
    }
    return VEX_OK;
}

int VEXCloudTransportClient::ResponseDeserialize() {
    if (response_.data == nullptr || response_.length == 0) return VEX_ERROR_INVALID_DATA;
    try {
        // Selected even if a response is already held, so that a second answer is not decoded on
        // top of the first. The request's items are given up here.
        packet_.Select(dwc::CC_Packet::kResponse2);
        const dwc::CodecResult result = packet_.Decode(reinterpret_cast<const uint8_t*>(response_.data),
                                                       static_cast<int64_t>(response_.length));
        // Any other status, an incomplete decode included, falls through to the same error as an
        // exception.
        if (result.status == dwc::kCodecDone) return VEX_OK;
    } catch (const VEXErrorException&) {
    } catch (const std::bad_alloc&) {
    }
    vex_log_error("ResponseDeserialize: libdwc deserializing failed");
    return VEX_ERROR_INTERNAL;
}

const dwc::StringMap* VEXCloudTransportClient::AnswerStrings() const {
    if (packet_.Selector() != dwc::CC_Packet::kResponse2 || packet_.Get_response2() == nullptr) return nullptr;
    const dwc::StringMap* found = nullptr;
    // The loop does not stop at a match, so if the response has several string items the last one
    // is used.
    for (const dwc::CC_Response2Item& item : *packet_.Get_response2())
        if (item.Selector() == dwc::CC_Response2Item::kAnswerStrings) found = item.Get_answer_strings();
    return found;
}

// The text belongs to the response in packet_ and is usable only while that response is held. Null
// stands for a missing response, an absent key and a failed lookup alike.
const char* VEXCloudTransportClient::GetAnswerString(const char* key) {
    const dwc::StringMap* answers = AnswerStrings();
    if (answers == nullptr || key == nullptr) return nullptr;
    try {
        const dwc::StringMap::Entry* entry = answers->Find(dwc::String(allocator_, key));
        return entry != nullptr ? entry->second.Text() : nullptr;
    } catch (const VEXErrorException&) {
        return nullptr;
    }
}

// Reads an integer as strtol does with base 0, but limited to 32 bits: " -0x1F" gives -31, "010"
// gives 8, "12ab" gives 12 and "abc" gives 0. The text must not be null.
int ReadAnswerNumber(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int base = 10;
    // The lambda sees base by reference, so it follows the changes made below. The 99 for other
    // characters is above every base and ends the number.
    auto digit = [&](char c) -> int {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
        return d < base ? d : -1;
    };
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        // A digit must follow the prefix. For "0xg" the pointer stays on the 0, which is read as
        // the value, and the scan stops at the 'x'.
        if (digit(p[2]) >= 0) p += 2;  // "0x" alone reads as the 0
        else base = 8;
    } else if (p[0] == '0') {
        base = 8;
    }
    // Beyond the bound nothing changes the answer, so the sum stops growing there.
    const uint64_t bound = negative ? uint64_t{1} << 31 : INT32_MAX;
    uint64_t value = 0;
    for (int d; (d = digit(*p)) >= 0; ++p) {
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        if (value > bound) value = bound;
    }
    // Negated in 64 bits, because 2147483648 does not fit in an int before the sign is applied.
    return negative ? static_cast<int>(-static_cast<int64_t>(value)) : static_cast<int>(value);
}

// Fails only when the answer is absent; text that is not a number is read as 0 with success. A
// null out just tests for the answer.
int VEXCloudTransportClient::ReadAnswer(int* out) {
    const char* text = GetAnswerString("answer1");
    if (text == nullptr) return VEX_ERROR_INVALID_DATA;
    if (out != nullptr) *out = ReadAnswerNumber(text);
    return VEX_OK;
}

// Hands the response's blobs to the checksum context. A response without a blob item is an error,
// but a null context is not: nothing is delivered and the result is still success.
int VEXCloudTransportClient::GetPQM2Result(PQMCheckContext* checksum_context, query_res_t*) {
    if (packet_.Selector() != dwc::CC_Packet::kResponse2 || packet_.Get_response2() == nullptr ||
        packet_.Get_response2()->size() == 0)
        return VEX_ERROR_INVALID_DATA;
    const dwc::SequenceOF<dwc::OctetString>* blobs = nullptr;
    for (const dwc::CC_Response2Item& item : *packet_.Get_response2())
        if (item.Selector() == dwc::CC_Response2Item::kBlobs) blobs = item.Get_pqm2responses_as_blobs();
    if (blobs == nullptr) return VEX_ERROR_INVALID_DATA;
    const int64_t count = std::min<int64_t>(blobs->size(), kMaxPqm2Blobs);
#ifdef VEX_OLDER_GENERATION
    // The check context's checksum base is the older sub-context in this form, so the cast holds.
    auto* older = static_cast<OlderPQMCheckContext*>(checksum_context);
    // A blob is matched to its request by position alone, the same index AppendChecksumRequests
    // used when it built the packets.
    for (int64_t i = 0; i < count && older != nullptr; ++i) {
        const dwc::OctetString& blob = (*blobs)[i];
        older->OnCloudResponse(static_cast<unsigned>(i), reinterpret_cast<const uint8_t*>(blob.Data()),
                               static_cast<size_t>(blob.Length()));
    }
#else
    // The checksum context's handler of an answer takes none of its bytes in this engine.
    for (int64_t i = 0; i < count && checksum_context != nullptr; ++i) checksum_context->OnCloudResponse();
#endif
    return VEX_OK;
}

// Adds up to two digest lists to the notification strings: one for recent terms and, when other
// terms worked too, one for the rubric the caller named. NotifySerialize then sends them with the
// caller's own strings.
int VEXCloudTransportClient::AppendTermSums(VEXMsgCheckContext* context) {
    const uint64_t limit = Bound(kMd5Terms);
    auto cut = [&](const char* sums, TEString<char>& out) {
        size_t length = std::strlen(sums);
        // Cuts after a whole digest: a limit of 10 keeps 10 * 33 - 1 = 329 characters, ten digests
        // with nine separators. A limit of 0 means no cut.
        if (limit != 0 && limit * kDigestText - 1 < length) length = limit * kDigestText - 1;
        return out.Assign(sums, static_cast<int64_t>(length));
    };
    const char* recent = context->GetMD5OfWorkedTermsByCategory("Recent Terms");
    if (recent == nullptr) {
        vex_log_error("%hs: Failed to generate MD5 of worked terms", "NotifyFill");
        return VEX_ERROR_INTERNAL;
    }
    TEString<char> text(allocator_);
    // The last digest has no separator, hence the + 1: two digests take 65 characters and 66 / 33
    // gives 2, while an empty text gives 0. The count is taken before the cut, since it is
    // compared with all worked terms below.
    const size_t recent_count = (std::strlen(recent) + 1) / kDigestText;
    if (recent[0] != '\0') {
        if (int rc = cut(recent, text); rc != VEX_OK) return rc;
        if (int rc = SetNotifyString("recent_terms_md5", text.Data()); rc != VEX_OK) return rc;
    }
    // When the recent terms account for every worked term, a rubric list would add nothing.
    if (static_cast<uint64_t>(context->GetWorkedTerms().Count()) <= recent_count) return VEX_OK;
    const char* rubric = nullptr;
    for (const auto& [key, value] : notify_strings_) {
        // The key only has to contain this text, and the first match in map order is used. The
        // caller must therefore set the string before NotifyFill, or no rubric list is sent.
        if (std::strstr(strings_.StringAt(key), "rubric_name_to_notify") != nullptr) {
            rubric = strings_.StringAt(value);
            break;
        }
    }
    if (rubric == nullptr) return VEX_OK;
    // The rubric's text lies in strings_, so it is used here before SetNotifyString adds to that
    // buffer.
    const char* sums = context->GetMD5OfWorkedTermsByCategory(rubric);
    if (sums == nullptr) {
        vex_log_error("%hs: Failed to generate MD5 of worked terms", "NotifyFill");
        return VEX_ERROR_INTERNAL;
    }
    if (sums[0] == '\0') return VEX_OK;
    if (int rc = cut(sums, text); rc != VEX_OK) return rc;
    return SetNotifyString("rubric_terms_md5", text.Data());
}

// Adds the notification's items to the held packet and, as a last step, the term digests to the
// notification strings. Like RequestFill it clears nothing, so a second call on the same packet
// would repeat the items, and an error leaves those already added.
int VEXCloudTransportClient::NotifyFill(VEXMsgCheckContext* context, unsigned status, unsigned method, int rate) {
    if (context == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
    try {
        SelectUnlessHeld(dwc::CC_Packet::kNotify2);
        SetLimits(context);
        NotifyItems& items = *packet_.Get_notify2();
        const VEXEnvelope* envelope = context->GetEnvelope();
        const VEXCheckSettings* settings = context->GetSettings();
        // The reference points into the sequence, so each use finishes with it before the next
        // add, which could move the items. The rules list below is likewise filled before anything
        // else is added.
        auto add = [&](int32_t alternative) -> dwc::CC_Notify2Item& {
            dwc::CC_Notify2Item& item = items.EmplaceBack(allocator_);
            item.Select(alternative);
            return item;
        };
        *add(3).Get_status() = status;
        *add(4).Get_method() = method;
        *add(5).Get_rate() = rate;
        AppendAddress(*add(1).Get_sender_ip(), envelope != nullptr ? &envelope->client_address : nullptr);
        VEXIPAddress route{};
        if (int rc = context->GetFirstRouteIp(&route); rc != VEX_OK) return rc;
        AppendAddress(*add(2).Get_b_sender_ip(), &route);
        dwc::SequenceOF<dwc::CC_ExecutedRule>& rules = *add(11).Get_rules();
        const ServiceCheckContext& service = context->GetServiceContext();
        for (uint32_t i = 0; i < service.GetExecutedRulesCount(); ++i) {
            const ExecutedRule& rule = service.GetExecutedRules()[i];
            // A rule without an id is still reported, with an empty id, so its value is not lost.
            rules.PushBack(dwc::CC_ExecutedRule(dwc::String(allocator_, rule.rule_id != nullptr ? rule.rule_id : ""),
                                                rule.value));
        }
        *add(6).Get_application_id() = settings->application_id;
        *add(9).Get_application_version_build() = settings->application_version_build;
        *add(7).Get_application_version_maj() = settings->application_version_maj;
        *add(8).Get_application_version_min() = settings->application_version_min;

        struct utsname name;
        if (uname(&name) != 0) {
            vex_log_error("NotifyFill: uname syscall returned -1 (%hs)", std::strerror(errno));
            return VEX_ERROR_INTERNAL;
        }
        if (add(10).Get_system_os()->Assign(name.sysname, -1) != VEX_OK) return VEX_ERROR_NO_MEMORY;
        return AppendTermSums(context);
    } catch (const VEXErrorException& e) {
        return CodeOf(e);
    } catch (const std::bad_alloc&) {
        return VEX_ERROR_NO_MEMORY;
    }
}

// Encodes the notification into notify_bytes_ for SendNotify. It adds the strings item on each
// call, so it runs once for each filled notification; unlike a request, the result has no size
// limit.
int VEXCloudTransportClient::NotifySerialize() {
    if (packet_.Selector() != dwc::CC_Packet::kNotify2) {
        vex_log_error("NotifySerialize: unknown data type");
        return VEX_ERROR_INVALID_DATA;
    }
    try {
        dwc::CC_Notify2Item& strings = packet_.Get_notify2()->EmplaceBack(allocator_);
        strings.Select(12);
        // The inner block exists to log a failed insertion by itself; lack of memory reported as
        // std::bad_alloc passes it and is handled by the outer one.
        try {
            AppendStringsItem(notify_strings_, strings.Get_lua_notify_strings());
        } catch (const VEXErrorException& e) {
            vex_log_error("NotifySerialize: map inserting failed");
            return CodeOf(e);
        }
        // Cleared because the sink appends to what is there.
        notify_bytes_.Assign(nullptr, 0);
        if (packet_.Encode(dwc::AppendToEStringSink, &notify_bytes_).status != dwc::kCodecDone) {
            vex_log_error("NotifySerialize: libdwc serializing failed");
            return VEX_ERROR_INTERNAL;
        }
    } catch (const VEXErrorException& e) {
        return CodeOf(e);
    } catch (const std::bad_alloc&) {
        return VEX_ERROR_NO_MEMORY;
    }
    return VEX_OK;
}

// Sends one way: the callback gets no place for an answer, and its code is returned as it is. The
// encoded bytes are kept, so a failed notification can be sent again without filling it anew.
int VEXCloudTransportClient::SendNotify(const CloudTransportCallbacks* callbacks) {
    if (callbacks == nullptr || callbacks->notify == nullptr) {
        vex_log_error("SendNotify: there is no callback to notify");
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    TEString<char> frame(allocator_);
    if (int rc = Frame(notify_bytes_, 0, &frame); rc != VEX_OK) {
        vex_log_error("SendNotify: inserting header failed");
        return rc;
    }
    const int rc = callbacks->notify(callbacks->user_data, frame.Data(), static_cast<size_t>(frame.Length()));
    if (rc != 0) vex_log_error("SendNotify: notify callback failed");
    return rc;
}
