#pragma once

// The SDK's owner of the anti-spam engine: it opens the engine loader module, compiles downloaded
// updates into the working base, keeps the loaded engine in a shared context that reloads swap,
// and owns the real-time delivery driver.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "antispam_engine/engine_paths.h"
#include "antispam_engine/lantrel.h"
#include "antispam_engine/loader_view.h"
#include "oem/helpers/qv_sdk/engine_context.h"
#include "oxa/rtl/object.h"
#include "oxa/rtl/service_strategy.h"
#include "SessionRecords.h"

namespace vexsdk {

struct CheckResult;
struct EngineSettings;
struct ScanMessageInfo;

class AntispamEngine : oxa::NonCopyable {
public:
    AntispamEngine(oxa::IServiceLocator* locator, const std::string& working_dir,
                   const std::string& update_dir, bool realtime);
    ~AntispamEngine();

    // Compiles the updates and loads the base again; false keeps the old engine serving.
    bool Reload();
    void SetLogLevel(uint32_t level);
    // 100-nanosecond ticks since 1970-01-01 UTC.
    int64_t GetDatabaseDate();
    void StopRealtime();

    std::shared_ptr<qv_sdk::EngineContext> CurrentContext();

    // One check on a session of the current context, which gets the session back even when a
    // reload replaced it meanwhile. Fills the result, the MIME information and whether the engine
    // recommends holding the message back; throws on failure.
    void CheckMessage(const EngineSettings& settings, const ScanMessageInfo& message,
                      vex_engine::SessionMimeInfo& mime_info, CheckResult& result, bool& quarantine);

private:
    oxa::ITracer* tracer() { return tracer_.GetTracer(locator_.get()); }
    void LoadLoaderModule();
    void LoadCompiledBase();
    // Seconds since 1970, or a negative value when the date file gives none.
    int64_t ReadUpdateDate();
    void CompileUpdates();
    bool LoadDatabase();

    oxa::RefPtr<oxa::IServiceLocator> locator_;
    oxa::TracerProvider tracer_;
    EnginePaths paths_;
    oxa::u16string_t core_dir_;
    void* module_ = nullptr;
    oxa::RefPtr<loader::IVexLoaderV2> loader_;
    std::shared_ptr<qv_sdk::EngineContext> context_;
    std::recursive_mutex mutex_;
    // Guards the idle sessions of every context.
    std::mutex sessions_mutex_;
    std::unique_ptr<Lantrel> lantrel_;
    uint32_t trace_level_ = 0;
};

}  // namespace vexsdk
