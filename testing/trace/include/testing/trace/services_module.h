#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "testing/paths.h"
#include "testing/trace/services_log.h"

namespace vextest::trace {

// The module, loaded once for the process, and its log.
class ServicesModule {
public:
    // Inline, so that the module folder is the one of the test that includes this.
    explicit ServicesModule(const char* target = "vex_recording_trace_services")
        : handle_(::dlopen(ModulePath(target).c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (!handle_) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
        using LogFunction = ServicesLog* (*)();
        if (auto log = reinterpret_cast<LogFunction>(::dlsym(handle_, "vextest_trace_services_log"))) log_ = log();
    }
    ~ServicesModule() { ::dlclose(handle_); }
    ServicesModule(const ServicesModule&) = delete;
    ServicesModule& operator=(const ServicesModule&) = delete;

    void* handle() const { return handle_; }
    ServicesLog& log() const { return *log_; }

private:
    void* handle_;
    ServicesLog* log_ = nullptr;
};

}  // namespace vextest::trace
