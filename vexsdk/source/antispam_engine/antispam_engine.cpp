/*
 * Opens the engine loader module, compiles downloaded updates into the working base and loads that
 * base into a fresh context. Construction needs this order: module, real-time driver, then base,
 * because a successful load ends by calling the driver. A reload builds its context aside and
 * swaps it in under the mutex, while running checks keep the old one through their shared pointer.
 * Teardown releases the objects that come from the module before closing it.
 */
#include "antispam_engine/antispam_engine.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "common/host_info.h"
#include "oem/helpers/qv_sdk/to_string.h"
#include "oem/helpers/qv_sdk/utils.h"
#include "oem/helpers/service_locator/service_locator_socks.h"
#include "oem/helpers/tracer/tracer_socks.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/factory.h"

namespace vexsdk {
namespace {

constexpr oxa::result_t kModuleFailed = static_cast<oxa::result_t>(0x80010100);
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kEarliestTicks = -116444736000000000;

bool Negative(uint32_t rc) {
    return (rc & 0x80000000u) != 0;
}

void Check(uint32_t rc, int line) {
    if (Negative(rc))
        throw oxa::CheckResultFailedException(__FILE__, line, static_cast<oxa::result_t>(rc));
}

// The context keeps the engine holder as a plain object.
vex_engine::vex_engine550::IVEXEngine* HeldEngine(oxa::IObject* holder) {
    // The cast is valid only because LoadContext stores an EngineHolder in `further`; nothing else
    // may be put there.
    return loader::Held<vex_engine::vex_engine550::IVEXEngine>(
        reinterpret_cast<loader::EngineHolder*>(holder));
}

// "YYYY-MM-DD hh:mm:ss" in local time.
std::string LocalTimeText(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    localtime_r(&t, &local);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, so March 2024 is held as 124 and 2.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

// Opens the base of `paths` into `context`; false when the loader or the engine cannot load it.
bool LoadContext(qv_sdk::EngineContext& context, const EnginePaths& paths, loader::IVexLoaderV2& loader,
                 uint32_t trace_level) {
    oxa::ITracer* tracer = context.GetTracer();
    const uint32_t level = qv_sdk::TraceLevelToEngineLogLevel(trace_level);
    const vex_engine::loader::BaseLocation base{paths.db.c_str(), nullptr};
    oxa::RefPtr<loader::EngineHolder> holder;
    const oxa::result_t rc = loader.CreateEngine550ObjectHolder(base, holder.Out());
    // A base that the loader or the engine can't load is traced and gives false. The Check calls
    // in this function throw instead, so callers must expect both outcomes.
    if (oxa::Failed(rc)) {
        TraceText(tracer, 700, "Can not load database: " + FormatResult(rc));
        return false;
    }
    // The context takes the holder before the engine is used, as the local reference ends with
    // this function and SetLogLevel later needs the engine.
    context.further.Reset(holder.get());
    auto* engine = loader::Held<vex_engine::vex_engine550::IVEXEngine>(holder.get());
    // Set ahead of Init and the load, so the level already applies while they run.
    Check(engine->SetLogLevel(level), __LINE__);
    Check(engine->Init(paths.service.c_str()), __LINE__);
    const vex_engine::DataBaseLoadPaths load{paths.db.c_str(), nullptr};
    vex_engine::vex_engine550::IVEXDataBase* database = nullptr;
    const uint32_t loaded = engine->LoadDataBaseEx(nullptr, &load, &database);
    if (Negative(loaded)) {
        TraceText(tracer, 700, "Error loading database: " + FormatResult(static_cast<oxa::result_t>(loaded)));
        return false;
    }
    context.database = oxa::RefPtr<oxa::IObject>::Adopt(database);
    vex_engine::EngineVersionInfo version;
    Check(database->GetVersion(&version), __LINE__);
    TraceText(tracer, 100,
              "VEX Engine Version: " + std::to_string(version.major) + "." + std::to_string(version.minor) +
                  "." + std::to_string(version.crfix) + ", '" + std::string(version.text.c_str()) + "'");
    return true;
}

}  // namespace

AntispamEngine::AntispamEngine(oxa::IServiceLocator* locator, const std::string& working_dir,
                               const std::string& update_dir, bool realtime)
    : locator_(locator), paths_(working_dir), core_dir_(ToU16(JoinEnginePath(update_dir, "core"))) {
    // The root comes first because the other directories lie inside it.
    for (const oxa::u16string_t* dir :
         {&paths_.root, &paths_.service, &paths_.local, &paths_.plugins, &paths_.tmp}) {
        CreateDirectory(*dir);
    }
    // The destructor doesn't run when a constructor throws, so the same release order is repeated
    // here. Without it the module would stay open.
    try {
        LoadLoaderModule();
        lantrel_ = std::make_unique<Lantrel>(locator, working_dir, loader_.get(), realtime);
        LoadCompiledBase();
    } catch (...) {
        lantrel_.reset();
        context_.reset();
        loader_.Reset();
        if (module_ != nullptr)
            ::dlclose(module_);
        throw;
    }
}

// The driver doesn't stop its component when destroyed, so that happens first. The resets are
// explicit because members are otherwise destroyed after this body, when dlclose may already have
// unmapped the code their release needs. For the same reason no caller may still hold a context
// from CurrentContext.
AntispamEngine::~AntispamEngine() {
    StopRealtime();
    lantrel_.reset();
    context_.reset();
    loader_.Reset();
    if (module_ != nullptr)
        ::dlclose(module_);
}

void AntispamEngine::LoadLoaderModule() {
    // RTLD_NOW resolves the module's functions at once, so an unresolved symbol fails here and not
    // in the middle of a later call.
    module_ = ::dlopen(loader::kLoaderModuleName, RTLD_NOW);
    if (module_ == nullptr) {
        throw oxa::CheckResultFailedException(__FILE__, __LINE__, kModuleFailed)
            << (std::string("Can not load ") + loader::kLoaderModuleName +
                " module (you may need to add its directory to LD_LIBRARY_PATH)")
                   .c_str();
    }
    const auto entry =
        reinterpret_cast<oxa::GetObjectFactoryFunction>(::dlsym(module_, "oxaGetObjectFactory"));
    if (entry == nullptr)
        throw oxa::CheckResultFailedException(__FILE__, __LINE__, kModuleFailed);
    oxa::RefPtr<oxa::IObjectFactory> factory;
    Check(entry(locator_.get(), loader::kLoaderV2Class, factory.Out()), __LINE__);
    const oxa::RefPtr<oxa::ITracer> prefixing =
        oem::helpers::TracerSocks::Create(locator_.get(), "VEX_ENGINE:", ' ');
    const oxa::RefPtr<oxa::IServiceLocator> wrapping =
        oem::helpers::ServiceLocatorSocks::Create(locator_.get(), prefixing.get());
    // The loader is created with the wrapped locator, while the factory above was fetched with the
    // plain one.
    Check(factory->CreateInstance(wrapping.get(), loader::IVexLoaderV2::iid, loader_.OutVoid()), __LINE__);
}

// Without a readable update date the compile step is skipped and the base already in the working
// directory is loaded as it is. A base that doesn't load is fatal in both cases.
void AntispamEngine::LoadCompiledBase() {
    const int64_t seconds = ReadUpdateDate();
    if (seconds >= 0) {
        TraceText(tracer(), 800, "Updates datetime (local): " + LocalTimeText(seconds));
        CompileUpdates();
    }
    if (!LoadDatabase())
        throw oxa::CheckFailedException(__FILE__, __LINE__) << "Error loading compiled database";
}

int64_t AntispamEngine::ReadUpdateDate() {
    const std::string path = JoinEnginePath(ToU8(core_dir_), "data.set.idn.keb");
    TraceText(tracer(), 700, "Loading updates datetime from: '" + path + "'");
    std::vector<char> image;
    try {
        qv_sdk::ReadFile(ToU16(path), image);
    } catch (const oxa::CheckResultFailedException&) {
        TraceText(tracer(), 300, "Error loading updates datetime from '" + path + "': ");
        return -1;
    }
    std::vector<char> unpacked;
    // The returned range is copied into `text` right away, while both `image` and `unpacked` are
    // still alive.
    const auto [first, last] = qv_sdk::Unsqueeze(image.data(), image.size(), unpacked);
    const std::string text(first, last);
    if (text.empty())
        return -1;
    size_t start = 0;
    // Searches backwards for the last space, so "a b 123" leaves " 123". Without a space the whole
    // text is taken as the number. The bound i >= 1 also lets a one-character text pass without
    // entering the loop.
    for (size_t i = text.size() - 1; i >= 1; --i) {
        if (text[i] == ' ') {
            start = i;
            break;
        }
    }
    const std::string number = text.substr(start);
    char* end = nullptr;
    errno = 0;
    // strtoull skips the leading space. The end test then rejects trailing characters, so "123\n"
    // gives -1. A minus sign is accepted but wraps: -5 turns into a huge value that the limit
    // below rejects.
    const unsigned long long value = std::strtoull(number.c_str(), &end, 10);
    if (end != number.c_str() + number.size() || errno == ERANGE)
        return -1;
    // Seconds beyond what ticks can hold would wrap; they cannot be a date.
    if (value > static_cast<unsigned long long>(INT64_MAX / kTicksPerSecond))
        return -1;
    const int64_t ticks = static_cast<int64_t>(value) * kTicksPerSecond;
    if (ticks < kEarliestTicks) {
        throw oxa::datetime::TimeSystemError(__FILE__, __LINE__, oxa::result::InvalidArgument,
                                             "Invalid utc timestamp for posix platform");
    }
    return static_cast<int64_t>(value);
}

// The compiler lives only for this call, and neither context_ nor mutex_ is touched, so
// CurrentContext keeps handing out the loaded engine meanwhile.
void AntispamEngine::CompileUpdates() {
    const uint32_t level = qv_sdk::TraceLevelToEngineLogLevel(CurrentTraceLevel(tracer()));
    const vex_engine::loader::UpdateLocation update{core_dir_.c_str(), paths_.tmp.c_str()};
    oxa::RefPtr<loader::CompilerHolder> holder;
    Check(loader_->CreateVexEngineObjectHolderEx(update, holder.Out()), __LINE__);
    auto* compiler = loader::Held<vex_engine::IVEXEngineCompiler>(holder.get());
    Check(compiler->SetLogLevel(level), __LINE__);
    Check(compiler->Init(paths_.service.c_str()), __LINE__);
    const vex_engine::CompilePaths paths{core_dir_.c_str(), paths_.local.c_str(), paths_.tmp.c_str(),
                                         paths_.db.c_str(), paths_.plugins.c_str()};
    const vex_engine::CompileFlags flags{1, 0};
    const uint32_t rc = compiler->CompileDataBase(nullptr, &paths, &flags);
    if (Negative(rc)) {
        throw oxa::CheckResultFailedException(__FILE__, __LINE__, static_cast<oxa::result_t>(rc))
            << "Error compiling vex database (updates). Updates may be invalid";
    }
}

// The new context is loaded without the lock and replaces the old one only on success, so a failed
// load leaves the current engine in place.
bool AntispamEngine::LoadDatabase() {
    const uint32_t level = CurrentTraceLevel(tracer());
    auto context = std::make_shared<qv_sdk::EngineContext>(locator_.get());
    if (!LoadContext(*context, paths_, *loader_, level))
        return false;
    {
        std::lock_guard lock(mutex_);
        context_ = std::move(context);
        // Stored together with the context, so SetLogLevel compares against the level this engine
        // was really given.
        trace_level_ = level;
    }
    // Called after the lock is released. On the first load this is what creates and starts the
    // driver's component.
    lantrel_->RestartIfNeeded();
    return true;
}

// Compile errors throw; false comes only from a base that can't be loaded. Either way the swap
// hasn't happened yet.
bool AntispamEngine::Reload() {
    CompileUpdates();
    return LoadDatabase();
}

void AntispamEngine::SetLogLevel(uint32_t level) {
    std::lock_guard lock(mutex_);
    if (level == trace_level_)
        return;
    const uint32_t engine_level = qv_sdk::TraceLevelToEngineLogLevel(level);
    TraceText(tracer(), 700,
              std::string("Setting vex engine log level to ") + qv_sdk::GetEngineLogLevelName(engine_level));
    if (context_)
        Check(HeldEngine(context_->further.get())->SetLogLevel(engine_level), __LINE__);
    // Updated last: when the engine refuses the level, Check throws, the old value stays and a
    // repeated call tries again.
    trace_level_ = level;
}

// Needs a loaded context, which a finished constructor guarantees. The engine reports seconds:
// 1700000000 becomes 17000000000000000 ticks.
int64_t AntispamEngine::GetDatabaseDate() {
    std::lock_guard lock(mutex_);
    uint64_t seconds = 0;
    auto* database = static_cast<vex_engine::IVEXDataBase*>(context_->database.get());
    Check(database->GetDBInfo(&seconds), __LINE__);
    return static_cast<int64_t>(seconds) * kTicksPerSecond;
}

void AntispamEngine::StopRealtime() {
    if (lantrel_)
        lantrel_->Stop();
}

// Returns a copy of the shared pointer, so the caller's context outlives a swap made after the
// lock is gone.
std::shared_ptr<qv_sdk::EngineContext> AntispamEngine::CurrentContext() {
    std::lock_guard lock(mutex_);
    return context_;
}

}  // namespace vexsdk
