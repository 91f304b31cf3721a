// The engine's C functions driven as the engine object wrapper drives them: engine creation, a
// base loaded by its plug-in information, one session checking each message file, then
// everything freed. Takes vex-check's options and prints what vex-check prints; exits non-zero
// when the engine library is still mapped at the end.

#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "DIdavo/vex_log.h"
#include "EngineBinding.h"
#include "VEXEngineCalls.h"
#include "check_driver.h"

namespace {

void StderrSink(int, const char* text, int length) {
    fwrite(text, 1, static_cast<size_t>(length), stderr);
    fputc('\n', stderr);
}

bool EngineMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("/engine-6-1-1-27") != std::string::npos)
            return true;
    }
    return false;
}

int Check(void** session, const vexcheck::Options& given, const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        printf("%s: error no such file\n", path.c_str());
        return 1;
    }
    const std::string message((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EngineCheckOptions options = vexcheck::CheckOptions(given);
    VEXEnvelope envelope{};
    std::vector<const char*> recipients;
    if (!vexcheck::SetEnvelope(given, &envelope, &recipients)) {
        printf("%s: error (bad client address %s)\n", path.c_str(), given.client.c_str());
        return 1;
    }
    int rc = VEXCheck(&envelope, message.empty() ? "" : message.data(), static_cast<uint32_t>(message.size()),
                      1, session, &options, nullptr, nullptr, nullptr, nullptr);
    EngineCheckResult* result = nullptr;
    if (rc == 0)
        rc = VEXGetResult(session, &result);
    if (rc != 0 || result == nullptr) {
        printf("%s: error %d\n", path.c_str(), rc);
        return 1;
    }
    vexcheck::PrintResult(path, *result);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    vexcheck::Options options;
    const std::string fault = vexcheck::ParseArguments(argc, argv, &options);
    if (!fault.empty() || options.libs.empty()) {
        fprintf(stderr, "engine-calls-client: %s\n",
                fault.empty() ? "missing --libs <folder>" : fault.c_str());
        return 2;
    }
    // The code-page library keeps blocks in its globals that would read as leaked once it unloads.
    dlopen((options.libs + "/transcode-6-1-1-27").c_str(), RTLD_NOW | RTLD_NODELETE);
    vex_set_log_level(VEX_LOG_DEBUG);
    if (VEXEngineCreate(nullptr, StderrSink, options.libs.c_str()) != 0)
        return 1;
    void** database = nullptr;
    int rc = VEXDataBaseLoad(nullptr, options.base.c_str(), nullptr, nullptr, &database);
    // Reaches the engine library with the next call.
    SetLogLevel(options.verbose ? VEX_LOG_DEBUG : VEX_LOG_ERROR);
    void* session = nullptr;
    if (rc == 0)
        rc = VEXSessionCreate(database, nullptr, &session);
    int status = rc == 0 ? 0 : 1;
    if (rc != 0)
        fprintf(stderr, "engine-calls-client: can't open %s: error %d\n", options.base.c_str(), rc);
    for (size_t i = 0; rc == 0 && i < options.files.size(); ++i) {
        status |= Check(static_cast<void**>(session), options, options.files[i]);
    }
    if (session != nullptr)
        VEXSessionDestroy(static_cast<void**>(session));
    VEXDataBaseFree(database);
    VEXEngineDestroy();
    if (EngineMapped()) {
        fprintf(stderr, "engine-calls-client: the engine library is still mapped\n");
        return 1;
    }
    return status;
}
