/*
 * Runs the checks of one message in a fixed order and records the verdict in a `CheckResult`: the
 * anti-spam engine first, then the anti-phishing engines, then a URL-reputation request on the
 * scanner's thread pool. A check that settles the message ends the scan, so later ones see only
 * messages with status still 0. One deadline, taken at the start, covers the chain: if it has
 * passed between checks the scan throws, while during the final wait it leaves the result as it
 * stands. Settings replaced while scans run are published as whole values, and a scan works on the
 * snapshot it took.
 */
#include "scanner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "SessionRecords.h"
#include "antispam_engine/antispam_engine.h"
#include "antispam_engine/engine_paths.h"
#include "antispam_engine/lantrel.h"
#include "dwc_engine/dwc_switch.h"
#include "engine.h"
#include "message.h"
#include "oem/helpers/qv_sdk/sync_event.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/system/datetime.h"
#include "sdk/check_result.h"

namespace vexsdk {
namespace {

constexpr oxa::result_t kAntispamDisabled = static_cast<oxa::result_t>(0x8000006a);
constexpr oxa::result_t kScanTimedOut = static_cast<oxa::result_t>(0x80000221);
// The code in the low 32 bits of the latch's result. The task reports 0 there instead when the
// request was dropped, failed or found nothing.
constexpr int32_t kVerdictFound = 2;
// The URL requests must never wait for a free thread.
constexpr qv_sdk::ThreadPoolSettings kUrlPoolSettings{16777216, 16777216, 1000};

// One URL-reputation request on a thread of the scanner's pool. A task dropped before it ran
// still completes the latch, so that a scan without a time-out does not wait for ever.
class UrlReputationTask final : public qv_sdk::ThreadPool::Task {
public:
    UrlReputationTask(oxa::IServiceLocator* locator, UrlReputationClient* cloud, std::vector<std::string> urls,
                      std::shared_ptr<qv_sdk::ResultLatch> outcome)
        : Task(locator), cloud_(cloud), urls_(std::move(urls)), outcome_(std::move(outcome)) {}

    ~UrlReputationTask() override {
        if (!ran_)
            outcome_->Complete(0);
    }

private:
    void Execute() override {
        // Set before the request, so that the destructor does not complete the latch a second time
        // after `Execute` has done so.
        ran_ = true;
        uint64_t outcome = 0;
        try {
            const UrlReputationVerdict verdict = cloud_->RequestUrlReputation(urls_);
            if (verdict.found)
                outcome = qv_sdk::ResultLatch::MakeResult(kVerdictFound, verdict.phishing, verdict.malware);
        } catch (const std::exception&) {
            // A failed request is only traced; `outcome` is still 0, so the waiting scan goes on
            // as if the cloud knew nothing about the URLs.
            oxa::TraceCurrentException(GetTracer(), 300, "Error running url-reputation (dwc/cloud) check: ");
        }
        outcome_->Complete(outcome);
    }

    UrlReputationClient* cloud_;
    std::vector<std::string> urls_;
    // Shared with the waiting scan, which may time out and return while the request still runs;
    // the latch must then outlive the scan's own reference.
    std::shared_ptr<qv_sdk::ResultLatch> outcome_;
    bool ran_ = false;
};

// IPv4 dotted, IPv6 in its standard text; nothing without an address.
std::string AddressText(const MessageData& data) {
    const std::vector<uint8_t> bytes = data.NetworkBytes();
    char text[INET6_ADDRSTRLEN] = "";
    // INET6_ADDRSTRLEN is large enough for either family. Once there are bytes, every family other
    // than 4 is read as IPv6.
    if (bytes.empty() || !inet_ntop(data.family == 4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text))
        return {};
    return text;
}

}  // namespace

Scanner::Scanner(oxa::IServiceLocator* locator, oxa::RefPtr<DeterministicAPEngine> deterministic,
                 oxa::RefPtr<HeuristicAPEngine> heuristic, AntispamEngine* antispam, UrlReputationClient* cloud,
                 DwcSwitch* cloud_switch, const EngineSettings* settings, Clock clock)
    : locator_(locator),
      tracer_(oxa::GetTracer(locator)),
      antispam_(antispam),
      cloud_(cloud),
      switch_(cloud_switch),
      settings_(settings),
      clock_(clock ? std::move(clock) : Clock(&oxa::datetime::Now)),
      mime_saving_(std::make_shared<const MimeSaving>()),
      anti_phishing_(std::make_shared<const AntiPhishing>(AntiPhishing{std::move(deterministic), std::move(heuristic)})),
      pool_(locator, kUrlPoolSettings) {}

// Queued tasks are cancelled first so that only running ones are waited for. They use the raw
// `cloud_` pointer, so the client must stay alive until this is done. An exception must not leave
// a destructor, hence the trace.
Scanner::~Scanner() {
    try {
        pool_.CancelAll();
        pool_.WaitAll();
    } catch (const std::exception&) {
        oxa::TraceCurrentException(tracer_.get(), 300, "Error in Scanner destructor: ");
    }
}

void Scanner::EnableMimeSaving(const oxa::u16string_t& folder) {
    mime_saving_.store(std::make_shared<const MimeSaving>(MimeSaving{true, ToU8(folder)}));
}

void Scanner::DisableMimeSaving() {
    // The folder is carried over although a scan ignores it while saving is off.
    const std::shared_ptr<const MimeSaving> current = mime_saving_.load();
    mime_saving_.store(std::make_shared<const MimeSaving>(MimeSaving{false, current->folder}));
}

void Scanner::ReplaceAntiPhishing(oxa::RefPtr<DeterministicAPEngine> deterministic,
                                  oxa::RefPtr<HeuristicAPEngine> heuristic) {
    anti_phishing_.store(
        std::make_shared<const AntiPhishing>(AntiPhishing{std::move(deterministic), std::move(heuristic)}));
}

void Scanner::Scan(const ScanMessageInfo& info, CheckResult& result) {
    bool rescan = false;
    // With holding not allowed, a message the anti-spam check wants to see again still goes
    // through all the remaining checks; the request itself is discarded.
    Scan(info, result, rescan, false);
}

void Scanner::Scan(const ScanMessageInfo& info, CheckResult& result, bool& rescan, bool holding_allowed) {
    const uint32_t timeout = settings_->timeout_ms;
    const bool limited = timeout != 0;
    // Milliseconds become 100-ns ticks: 3000 ms adds 30,000,000. Widening to 64 bits before
    // multiplying matters, as 500,000 ms already gives 5,000,000,000, more than 32 bits hold. With
    // a time-out of 0 the deadline is computed but `limited` keeps it from being used.
    const int64_t deadline = clock_() + int64_t{timeout} * 10000;
    if (!antispam_) {
        throw oxa::ResultCodeException(__FILE__, __LINE__, kAntispamDisabled,
                                       u"VEX SDK: Scan: antispam engine is disabled");
    }
    const std::shared_ptr<const MimeSaving> saving = mime_saving_.load();
    if (saving->enabled)
        SaveMime(saving->folder, info);

    vex_engine::SessionMimeInfo mime_info;
    antispam_->CheckMessage(*settings_, info, mime_info, result, rescan);
    // A message about to be held skips the later checks here; the scan that follows its release
    // runs with its own deadline.
    if (result.status != 0 || (rescan && holding_allowed))
        return;

    CheckTimeout(deadline, limited);
    // The shared pointer keeps these engines alive to the end of the scan even if
    // `ReplaceAntiPhishing` publishes others meanwhile. A replacement made during the anti-spam
    // check is still picked up.
    const std::shared_ptr<const AntiPhishing> engines = anti_phishing_.load();
    const bool anti_phishing = settings_->options[kAntiPhishingOption];
    if (anti_phishing && CheckAntiPhishing(*engines, &mime_info, result.urls())) {
        result.SetSpam("anti-phishing", 100);
        return;
    }
    CheckTimeout(deadline, limited);
    if (result.urls().empty() || !switch_ || !switch_->IsEnabled() || !cloud_)
        return;

    auto outcome = std::make_shared<qv_sdk::ResultLatch>(1);
    {
        // The inner block drops the scan's own reference before the wait. A task that never runs
        // completes the latch only in its destructor, so a reference held here would keep the scan
        // waiting for a task that it keeps alive itself.
        auto task = oxa::RefPtr<UrlReputationTask>::Adopt(
            new UrlReputationTask(locator_.get(), cloud_, result.urls(), outcome));
        pool_.AddTask(task.get());
    }
    // The answer carries the code in bits 0-31, phishing in bits 32-39 and malware in bits 40-47.
    // An answer of 0x10000000002 therefore reads as code 2, no phishing, malware.
    const uint64_t answer = limited ? outcome->WaitUntil(deadline) : outcome->Wait();
    const auto code = static_cast<int32_t>(answer & 0xFFFFFFFFu);
    if (code == kVerdictFound) {
        const bool phishing = ((answer >> 32) & 0xFF) != 0;
        const bool malware = ((answer >> 40) & 0xFF) != 0;
        if (anti_phishing) {
            SetUrlReputationVerdict(result, phishing, malware);
        } else if (malware) {
            // Without anti-phishing only malware counts.
            SetUrlReputationVerdict(result, false, true);
        }
    } else if (code == qv_sdk::ResultLatch::kTimedOut) {
        // Unlike `CheckTimeout`, running out of time here does not throw: the earlier checks have
        // finished, and their result is kept.
        TraceText(tracer_.get(), 700,
                  "Timed out waiting for heuristic anti-phishing or url-reputation results; will report CLEAN "
                  "status");
    }
}

void Scanner::CheckTimeout(int64_t deadline, bool limited) const {
    // Reaching the deadline exactly counts as timed out.
    if (!limited || clock_() < deadline)
        return;
    TraceText(tracer_.get(), 700, "Scan operation is timed out; following checks will be skipped");
    throw oxa::ResultCodeException(__FILE__, __LINE__, kScanTimedOut, u"Scan operation is timed out");
}

// The deterministic engine judges URL by URL and the first hit ends the search; the heuristic
// engine judges the whole message, so it runs even when there are no URLs. Either engine may be
// null. An engine's failure code throws and ends the scan rather than passing for a clean answer.
bool Scanner::CheckAntiPhishing(const AntiPhishing& engines, const void* mime_info,
                                const std::vector<std::string>& urls) const {
    if (engines.deterministic) {
        for (const std::string& url : urls) {
            bool phishing = false;
            const oxa::result_t rc = engines.deterministic->CheckUrl(url.c_str(), &phishing);
            if (oxa::Failed(rc))
                throw oxa::CheckResultFailedException(__FILE__, __LINE__, rc);
            if (phishing)
                return true;
        }
    }
    if (!engines.heuristic)
        return false;
    bool phishing = false;
    const oxa::result_t rc = engines.heuristic->CheckMessage(mime_info, &phishing);
    if (oxa::Failed(rc))
        throw oxa::CheckResultFailedException(__FILE__, __LINE__, rc);
    return phishing;
}

void Scanner::SetUrlReputationVerdict(CheckResult& result, bool phishing, bool malware) {
    result.SetSpam("url-reputation", 100);
    if (phishing && malware) {
        result.AddServiceHeader("Reason: phishing, malware");
    } else if (phishing) {
        result.AddServiceHeader("Reason: phishing");
    } else if (malware) {
        result.AddServiceHeader("Reason: malware");
    }
}

// Saving is a diagnostic aid, so a failure is traced and the scan continues. The file is named
// after the message's MD5 and truncated on opening, so a later scan of the same content replaces
// the earlier file.
void Scanner::SaveMime(const std::string& folder, const ScanMessageInfo& info) const {
    int fd = -1;
    try {
        std::string path = folder;
        if (!path.empty() && path.back() != '/')
            path += '/';
        path += info.md5 + ".msg";
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
        if (fd < 0) {
            throw oxa::CheckResultFailedException(__FILE__, __LINE__, oxa::ErrnoToPlatformResult(errno))
                << ("failed to open file: '" + path + "'").c_str();
        }
        const MessageData& data = info.envelope;
        std::string text = "IP address: " + AddressText(data) + "\nClient name: " + data.client_name +
                           "\nHELO name: " + data.helo_name + "\nMail from: " + data.mail_from + "\nRecipients: ";
        // Each recipient is followed by a comma, the last one too: two recipients a and b give
        // "a,b,".
        for (const std::string& recipient : data.recipients)
            text += recipient + ",";
        text += "\n\n";
        text += info.content;
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            throw oxa::CheckResultFailedException(__FILE__, __LINE__, oxa::ErrnoToPlatformResult(errno))
                << "failed to write mime's content to the file";
        }
        // A short write is not resumed but reported as a failure, leaving the partial file in
        // place.
        if (static_cast<size_t>(written) != text.size())
            throw oxa::CheckFailedException(__FILE__, __LINE__);
    } catch (...) {
        oxa::TraceCurrentExceptionVia(locator_.get(), "failed to save mime");
    }
    // Placed after the handler so that the descriptor is closed on success and failure alike; it
    // is still -1 if opening failed.
    if (fd >= 0)
        ::close(fd);
}

}  // namespace vexsdk
