#pragma once

// The trace channels (console, file, rotating file, syslog) and the formatter that puts a
// prefix before each line. Each is made by its class's factory; a channel that writes to a file
// is the object its Open hands back.
//
// Formatter fields: %Y %m %d %H %M %S %X (local time, as strftime has them), %p (the writing
// thread's id), %I (the level's name), %% (a percent sign); any other text is copied.

#include <mutex>
#include <string>

#include "oem/helpers/tracer/trace_objects.h"
#include "oxa/rtl/object_impl.h"
#include "trace_sink.h"

namespace qv_service {

class ConsoleChannel : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public ITraceSink {
public:
    using Interfaces = oxa::Interfaces<ITraceSink>;
    explicit ConsoleChannel(oxa::IServiceLocator*) {}
    // Standard error: a program's standard output may be its peer's protocol stream.
    void Write(int32_t level, const char* text, size_t length) override;
};

class FileChannel : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public tracer::IFileTraceChannel {
public:
    using Interfaces = oxa::Interfaces<tracer::IFileTraceChannel>;
    explicit FileChannel(oxa::IServiceLocator*) {}
    // Appends to the file, creating it; a failure gives the mapped errno and no channel.
    oxa::result_t Open(const char16_t* path, tracer::ITraceChannel** out) override;
};

class RotatingFileChannel : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public tracer::IRotatingTraceChannel {
public:
    using Interfaces = oxa::Interfaces<tracer::IRotatingTraceChannel>;
    explicit RotatingFileChannel(oxa::IServiceLocator*) {}
    // Writes <directory>/<base>.log; when the next line would pass max_file_size, that file
    // becomes <base>.1.log (dropping the older one) and a new one starts.
    oxa::result_t Open(const tracer::RotatingChannelParams* params, tracer::ITraceChannel** out) override;
};

class SyslogChannel : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                      public tracer::ISyslogTraceChannel,
                      public ITraceSink {
public:
    using Interfaces = oxa::Interfaces<tracer::ISyslogTraceChannel, ITraceSink>;
    explicit SyslogChannel(oxa::IServiceLocator*) {}
    ~SyslogChannel();

    oxa::result_t SetIdent(const char* ident) override;
    oxa::result_t SetOptions(int32_t options) override;
    // The facility as syslog.h defines it (LOG_USER is 8).
    oxa::result_t SetFacility(int32_t facility) override;
    void Write(int32_t level, const char* text, size_t length) override;

private:
    void Reopen();

    std::mutex mutex_;
    std::string ident_;
    int32_t options_ = 0;
    int32_t facility_ = 8;
    bool open_ = false;
};

class Formatter : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public tracer::ITraceFormatter, public ITraceSink {
public:
    using Interfaces = oxa::Interfaces<tracer::ITraceFormatter, ITraceSink>;
    explicit Formatter(oxa::IServiceLocator*) {}

    oxa::result_t GetFormat(oxa::string_t* format) override;
    oxa::result_t SetFormat(const char* format) override;
    oxa::result_t GetTarget(tracer::ITraceChannel** out) override;
    oxa::result_t SetTarget(tracer::ITraceChannel* target) override;
    void Write(int32_t level, const char* text, size_t length) override;

private:
    std::mutex mutex_;
    std::string format_;
    oxa::RefPtr<ITraceSink> target_;
};

// "ERR", "WRN", "INF", "DBG", "ANY" for the named levels, else the number.
std::string LevelName(int32_t level);

}  // namespace qv_service
