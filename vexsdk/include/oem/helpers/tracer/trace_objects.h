#pragma once

// The trace objects of the framework services module: channels that write the trace somewhere and
// the formatter that puts a prefix before each line (the tracer's control interface they are
// installed through is the framework's). The SDK creates them by class id; the services module
// implements them.

#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"
#include "oxa/rtl/trace_control.h"

namespace tracer {

constexpr oxa::clsid_t kConsoleChannelClassId = 0x45D26B24;
constexpr oxa::clsid_t kFileChannelClassId = 0x50BCFEFB;
constexpr oxa::clsid_t kSyslogChannelClassId = 0xE7E1F030;
constexpr oxa::clsid_t kRotatingFileChannelClassId = 0xC916B7E2;
constexpr oxa::clsid_t kFormatterClassId = 0x3D3C6B28;

struct IFileTraceChannel : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x140002B4;
    using base_interface = oxa::IObject;

    // `path` is zero-terminated.
    virtual oxa::result_t Open(const char16_t* path, ITraceChannel** out) = 0;

protected:
    ~IFileTraceChannel() = default;
};

struct ISyslogTraceChannel : oxa::IObject {
    static constexpr oxa::iid_t iid = 0xFFE4F9EC;
    using base_interface = oxa::IObject;

    virtual oxa::result_t SetIdent(const char* ident) = 0;
    virtual oxa::result_t SetOptions(int32_t options) = 0;
    virtual oxa::result_t SetFacility(int32_t facility) = 0;

protected:
    ~ISyslogTraceChannel() = default;
};

// The fields the SDK leaves at zero are the channel's to interpret.
struct RotatingChannelParams {
    oxa::u16string_t base_name;
    oxa::u16string_t directory;
    int32_t reserved1 = 0;
    int64_t max_file_size = 0;  // bytes
    int32_t reserved2 = 0;
    int64_t reserved3 = 0;
    bool enabled = true;
};

struct IRotatingTraceChannel : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x9AEB6639;
    using base_interface = oxa::IObject;

    virtual oxa::result_t Open(const RotatingChannelParams* params, ITraceChannel** out) = 0;

protected:
    ~IRotatingTraceChannel() = default;
};

struct ITraceFormatter : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x46295B21;
    using base_interface = oxa::IObject;

    virtual oxa::result_t GetFormat(oxa::string_t* format) = 0;
    virtual oxa::result_t SetFormat(const char* format) = 0;
    virtual oxa::result_t GetTarget(ITraceChannel** out) = 0;
    virtual oxa::result_t SetTarget(ITraceChannel* target) = 0;

protected:
    ~ITraceFormatter() = default;
};

}  // namespace tracer
