// The anti-spam check of one message: a leased session, the user lists, the check parameters from
// the options and the envelope in network order.

#include <array>
#include <cstdio>

#include "SessionInterfaces.h"
#include "antispam_engine/antispam_engine.h"
#include "engine.h"
#include "message.h"
#include "oxa/rtl/exceptions.h"
#include "sdk/check_result.h"

namespace vexsdk {
namespace {

using vex_engine::vex_engine550::IVEXDataBase;
using vex_engine::vex_engine550::IVEXSession;

// CheckMessage replaces this engine status with kTimeoutCode, so a timed-out check can be told
// from other failures by the thrown code.
constexpr uint32_t kEngineTimeout = 0xA0000024;
constexpr oxa::result_t kTimeoutCode = static_cast<oxa::result_t>(0x80000221);
constexpr uint32_t kListWeight = 100;

// The top bit alone marks failure, so a non-zero code below 0x80000000 still counts as success.
bool Negative(uint32_t rc) {
    return (rc & 0x80000000u) != 0;
}

// The caller passes its own line, because __LINE__ used in here would report this function for
// every failure.
void Check(uint32_t rc, int line) {
    if (Negative(rc))
        throw oxa::CheckResultFailedException(__FILE__, line, static_cast<oxa::result_t>(rc));
}

void AddItem(uint32_t rc, const std::string& item) {
    if (Negative(rc)) {
        throw oxa::CheckResultFailedException(__FILE__, __LINE__, static_cast<oxa::result_t>(rc))
            << ("Error adding item '" + item + "' to list").c_str();
    }
}

// Adopt takes over the reference that the Create call handed out. The returned pointer must hold a
// reference of its own, since `list` drops the adopted one on return.
oxa::RefPtr<oxa::IObject> WeightedList(IVEXDataBase& database, bool dnsbl, const std::vector<std::string>& items) {
    vex_engine::IWeightBasedVEXList* created = nullptr;
    Check(dnsbl ? database.CreateDNSBLList(nullptr, &created) : database.CreatePhraseList(nullptr, &created),
          __LINE__);
    auto list = oxa::RefPtr<vex_engine::IWeightBasedVEXList>::Adopt(created);
    for (const std::string& item : items)
        AddItem(list->Add(item.c_str(), kListWeight), item);
    return oxa::RefPtr<oxa::IObject>(list.get());
}

oxa::RefPtr<oxa::IObject> SimpleList(IVEXDataBase& database, bool ip, const std::vector<std::string>& items) {
    vex_engine::ISimpleVEXList* created = nullptr;
    Check(ip ? database.CreateIPList(nullptr, &created) : database.CreateEMailList(nullptr, &created), __LINE__);
    auto list = oxa::RefPtr<vex_engine::ISimpleVEXList>::Adopt(created);
    for (const std::string& item : items)
        AddItem(list->Add(item.c_str()), item);
    return oxa::RefPtr<oxa::IObject>(list.get());
}

// Engine statuses are table indexes: 0 stays 0, 1 becomes 2 and 6 becomes 7. The table leaves out
// 1, so that value can only mean a status of 7 or more, which CheckMessage relies on to set the
// error.
uint32_t SdkStatus(uint32_t engine_status) {
    static constexpr uint32_t kStatuses[] = {0, 2, 3, 4, 5, 6, 7};
    return engine_status < std::size(kStatuses) ? kStatuses[engine_status] : 1;
}

// One setting may drive several engine fields: options[3] switches SURBL, DNSBL and both default
// lists together. The DNS, cloud and whole-check timeouts all take the same timeout_ms, and fields
// not set here stay zero.
vex_engine::CheckOptions MakeOptions(const EngineSettings& settings) {
    const auto on = [&](uint32_t option) -> uint8_t { return settings.options[option] ? 1 : 0; };
    vex_engine::CheckOptions o{};
    o.use_profiles = 1;
    o.use_IVH = on(9);
    o.use_content_filtration = 1;
    o.use_SPF = on(1);
    o.use_DNS = on(2);
    o.use_SURBL = o.use_SURBL_default_list = o.use_DNSBL = o.use_DNSBL_default_list = on(3);
    o.use_lantrel = on(kOlmtOption);
    o.parse_plain_text = o.parse_html = on(0);
    o.parse_pdf = o.parse_msoffice = o.parse_rtf = on(10);
    o.DNS_timeout_in_ms = settings.timeout_ms;
    o.received_headers_limit = 10;
    o.ips_offset = 0;
    o.application_id = 54945;
    o.application_version_maj = 6;
    o.application_version_min = 0;
    o.application_version_build = 313;
    o.cloud_transport_type = 1;
    o.use_cloud_verdict = on(kCloudOption);
    o.use_cloud_notification = 1;
    o.cloud_verdict_timeout_in_ms = settings.timeout_ms;
    o.check_timeout = settings.timeout_ms;
    return o;
}

}  // namespace

void AntispamEngine::CheckMessage(const EngineSettings& settings, const ScanMessageInfo& message,
                                  vex_engine::SessionMimeInfo& mime_info, CheckResult& result, bool& quarantine) {
    // This local copy keeps the context and its database alive until the check ends, even when a
    // reload swaps in another one meanwhile.
    std::shared_ptr<qv_sdk::EngineContext> context = CurrentContext();
    auto& database = *static_cast<IVEXDataBase*>(context->database.get());
    oxa::RefPtr<oxa::IObject> session;
    {
        // The lock covers only the list operation. A missing session is created after it is
        // released, so other checks don't wait for the engine.
        std::lock_guard lock(sessions_mutex_);
        if (!context->idle_sessions.empty()) {
            session = std::move(context->idle_sessions.front());
            context->idle_sessions.pop_front();
        }
    }
    if (!session) {
        IVEXSession* created = nullptr;
        Check(database.CreateSessionEx(nullptr, &created), __LINE__);
        session = oxa::RefPtr<oxa::IObject>::Adopt(created);
    }
    // The lease is taken before the steps below that can throw, so leaving by exception ends it
    // too. It gets the context the session came from, which may no longer be the current one.
    const qv_sdk::EngineContextLease lease(context, sessions_mutex_, std::move(session));
    auto& engine_session = *static_cast<IVEXSession*>(lease.session());

    const auto& lists = settings.lists;
    // The position in this array decides which UserLists field a list fills, while the index into
    // `lists` follows the settings' own order, so neither can be changed alone. The array owns the
    // lists and has to outlive the engine call.
    const std::array<oxa::RefPtr<oxa::IObject>, kListCount> engine_lists = {
        WeightedList(database, true, lists[7]),  WeightedList(database, true, lists[6]),
        SimpleList(database, true, lists[3]),    SimpleList(database, true, lists[2]),
        SimpleList(database, false, lists[5]),   SimpleList(database, false, lists[4]),
        WeightedList(database, false, lists[1]), WeightedList(database, false, lists[0])};
    const vex_engine::UserLists user_lists{engine_lists[0].get(), engine_lists[1].get(), engine_lists[2].get(),
                                           engine_lists[3].get(), engine_lists[4].get(), engine_lists[5].get(),
                                           engine_lists[6].get(), engine_lists[7].get()};

    vex_engine::CheckParams params{};
    params.options = MakeOptions(settings);
    const auto on = [&](uint32_t option) -> int32_t { return settings.options[option] ? 1 : 0; };
    // Settings option 12 feeds the four ids 16 to 19, and option 1 feeds id 1000 as well as
    // use_SPF in MakeOptions.
    for (const auto& [id, option] : {std::pair<uint32_t, uint32_t>{1000, 1}, {20, 11}, {16, 12}, {17, 12},
                                     {18, 12}, {19, 12}, {29, 15}}) {
        params.pairs.push_back(vex_engine::OptionPair{id, on(option)});
    }
    params.lists = &user_lists;

    const MessageData& data = message.envelope;
    // These pointers refer to strings inside `message`, as do the envelope's names below, so the
    // message must stay unchanged until Check returns.
    std::vector<const char*> recipients;
    recipients.reserve(data.recipients.size());
    for (const std::string& recipient : data.recipients)
        recipients.push_back(recipient.c_str());
    vex_engine::CheckEnvelope envelope{};
    const std::vector<uint8_t> address = data.NetworkBytes();
    // The family field carries the byte count of the address, not an AF_ constant: a four-byte
    // address gives 4.
    envelope.family = static_cast<uint8_t>(address.size());
    std::copy(address.begin(), address.end(), envelope.address);
    envelope.client_name = data.client_name.c_str();
    envelope.helo_name = data.helo_name.c_str();
    envelope.mail_from = data.mail_from.c_str();
    envelope.recipients = recipients.empty() ? nullptr : recipients.data();
    envelope.recipient_count = static_cast<uint32_t>(recipients.size());

    const std::string& content = message.content;
    // The engine takes a 32-bit size. Content above 0xFFFFFFFE bytes is passed as 0xFFFFFFFF,
    // because a plain cast would wrap: 0x100000005 bytes would be announced as 5. Empty content
    // goes in as a null pointer with size 0.
    const vex_engine::CheckMessageData buffer{
        content.empty() ? nullptr : content.data(),
        content.size() > 0xFFFFFFFEu ? 0xFFFFFFFFu : static_cast<uint32_t>(content.size()), 1};

    const uint32_t checked = engine_session.Check(&envelope, &buffer, &params);
    // The text keeps the engine's own code even when the exception carries kTimeoutCode instead.
    if (Negative(checked)) {
        char text[80];
        std::snprintf(text, sizeof text, "Error checking message (vex-engine result code = 0x%x)", checked);
        throw oxa::CheckResultFailedException(
            __FILE__, __LINE__, checked == kEngineTimeout ? kTimeoutCode : static_cast<oxa::result_t>(checked))
            << text;
    }
    vex_engine::SessionCheckResult verdict;
    // The verdict is read from the session and not returned by Check, so this has to follow on the
    // same session while the lease holds it.
    Check(engine_session.GetResult(&verdict), __LINE__);
    result.message_md5 = message.md5;
    result.status = SdkStatus(static_cast<uint32_t>(verdict.result));
    // An engine status the table does not know must not read as a successful scan.
    if (result.status == 1)
        result.error = 4;
    // A rate that doesn't fit in 16 bits is refused, since 65536 would be stored as 0. The result
    // is partly filled by then, so callers must not use it after an exception.
    if (verdict.rate > 0xFFFF)
        throw oxa::CheckFailedException(__FILE__, __LINE__);
    result.rating = static_cast<uint16_t>(verdict.rate);
    result.method.assign(verdict.method.c_str(), verdict.method.size());
    result.SetServiceHeaders(verdict.headers);
    quarantine = verdict.quarantine;
    // This also asks about the session's last check, so no other check may run on it in between.
    Check(engine_session.SrvGetMIMEInfoFromLastCheck(&mime_info), __LINE__);
    result.SetUrls(mime_info.urls);
}

}  // namespace vexsdk
