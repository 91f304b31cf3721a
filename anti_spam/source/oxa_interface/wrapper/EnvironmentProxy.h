#pragma once

// The host's environment service (0x6dd4bcbb) seen by the engine's rule scripts: the engine
// speaks narrow text in the current locale, the service UTF-16.

#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"
#include "plugin/INonCopyable.h"

namespace engine {

// The engine's side, as the engine library declares it.
class IEnvironment : public INonCopyable {
public:
    virtual ~IEnvironment() = default;
    virtual const char* GetEnvironmentVar(const char* text) = 0;
};

}  // namespace engine

namespace vex_engine {

struct IHostEnvironment : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x6dd4bcbb;
    using base_interface = oxa::IObject;

    virtual oxa::result_t ExpandEnvironmentVars(const char16_t* text, oxa::u16string_t* answer) = 0;

protected:
    ~IHostEnvironment() = default;
};

// Opens a record of the tracer at `level`; null when there is no tracer or the level is filtered.
class TraceRecord {
public:
    static TraceRecord* Open(TraceRecord* record, oxa::ITracer* tracer, int32_t level);
    // Writes the text as the record's line.
    void Commit(const char* text);

private:
    oxa::ITracer* tracer_ = nullptr;
    char* buffer_ = nullptr;
};

// Writes `source` converted to the locale's multibyte form into `target` from `position` on,
// which becomes the target's length with the converted text: 0, InvalidArgument for a unit the
// locale cannot write, OutOfMemory.
oxa::result_t ConvertU16ToNarrow(const oxa::u16string_t& source, oxa::string_t& target, size_t position);

class EnvironmentProxy : public engine::IEnvironment {
public:
    // `tracer` is borrowed from the creating session.
    EnvironmentProxy(IHostEnvironment* service, oxa::ITracer* tracer);
    ~EnvironmentProxy() override;

    // The expanded text, valid until the next call; null on any failure.
    const char* GetEnvironmentVar(const char* text) override;

private:
    void Trace(const char* text);

    IHostEnvironment* service_;
    oxa::ITracer* tracer_;
    oxa::string_t result_;
};

}  // namespace vex_engine
