#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "oem/helpers/service_locator/root_service_locator.h"
#include "oxa/rtl/conversion.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/trace.h"
#include "testing/oxa/host_object.h"
#include "testing/paths.h"
#include "trace_mgr.h"
#include "vexsdk_trace_settings.h"

namespace qv_service_test {

inline std::string ServicesLibrary() { return vextest::DistPath("libqv_service.so").string(); }

inline std::string Utf8(const oxa::u16string_t& text) {
    std::string out;
    oxa::Utf16ToUtf8Converter::Convert(text.data(), text.data() + text.size(), out);
    return out;
}

// A fresh load of the library whose trace the manager sends to `destination`, and one line at
// level 700 through it; for child processes.
inline void TraceOneLine(int32_t destination, const char* text) {
    oem::helpers::RootServiceLocator root(nullptr, ServicesLibrary().c_str());
    vexsdk::TraceSettings settings;
    settings.destination = destination;
    settings.level = 700;
    vexsdk::TraceManager manager(root.get(), root.library(), "", "vex_");
    manager.ApplySettings(settings);
    oxa::TraceRecord record(oxa::GetTracer(root.get()).get(), 700);
    oxa::TextFormatStream stream(record);
    stream << text;
}

// A task that runs a body of the test's and counts its runs.
class Job : public vextest::oxa::HostObject<oxa::IRunnable> {
public:
    explicit Job(std::function<void()> body = {}) : body_(std::move(body)) {}
    void Run() override {
        if (body_) body_();
        ++runs;
    }
    std::atomic<int> runs{0};

private:
    std::function<void()> body_;
};

// The shipped library, loaded as an SDK engine loads it.
class ServicesTest : public ::testing::Test {
protected:
    oem::helpers::RootServiceLocator root{nullptr, ServicesLibrary().c_str()};
    oxa::IServiceLocator* locator() const { return root.get(); }
};

}  // namespace qv_service_test
