// Serves the five trace classes of the framework services module and records every call in one
// log that the loading test reads.
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "oem/helpers/tracer/trace_objects.h"
#include "oxa/rtl/conversion.h"
#include "oxa/rtl/result.h"
#include "testing/trace/services_log.h"
#include "vex_export.h"

namespace {

using vextest::trace::ServicesLog;

// Built on first use and shared by the whole module: the factories and channels write to the same
// log whose address vextest_trace_services_log returns.
ServicesLog& Log() {
    static ServicesLog log;
    return log;
}

// Null text leaves both ends of the range null, so it converts as an empty range.
std::string Utf8(const char16_t* text) {
    std::string out;
    const char16_t* end = text;
    while (end && *end) ++end;
    oxa::Utf16ToUtf8Converter::Convert(text, end, out);
    return out;
}
std::string Utf8(const oxa::u16string_t& text) {
    std::string out;
    oxa::Utf16ToUtf8Converter::Convert(text.begin(), text.end(), out);
    return out;
}

// Gives every object here a polymorphic base that NameOf can reach by dynamic_cast from an
// interface pointer. The virtual destructor also lets Object delete itself and still run the
// destructor of the class derived from it.
struct Named {
    virtual ~Named() = default;
    std::string name;
};

// A null pointer gives "none", and an object that does not derive from Named gives "?".
std::string NameOf(oxa::IObject* object) {
    auto* named = dynamic_cast<Named*>(object);
    return named ? named->name : object ? "?" : "none";
}

std::string NewName(const std::string& kind) { return Log().NewName(kind); }

template <typename I, typename Self>
bool Answer(Self* self, oxa::iid_t id, void** out) {
    if (id != I::iid) return false;
    *out = static_cast<I*>(self);
    self->AddRef();
    return true;
}

// One reference-counted object answering each of the interfaces.
template <typename... I>
class Object : public Named, public I... {
public:
    explicit Object(std::string n) { name = std::move(n); }
    uint32_t AddRef() override { return ++references_; }
    uint32_t Release() override {
        const uint32_t left = --references_;
        if (left == 0) delete this;
        return left;
    }
    oxa::result_t QueryInterface(oxa::iid_t id, void** out) override {
        // The fold stops at the first interface that matches, so a successful query adds exactly
        // one reference.
        if ((Answer<I>(this, id, out) || ...)) return oxa::result::NoError;
        *out = nullptr;
        return oxa::result::InterfaceNotSupported;
    }

private:
    // Starts at one, the reference that belongs to whoever called new.
    std::atomic<uint32_t> references_{1};
};

using Channel = Object<tracer::ITraceChannel>;

// On success the caller owns the new channel's only reference. The channel's name shows its
// origin: an owner named "a" opens "a.channel".
oxa::result_t OpenedChannel(const std::string& owner, tracer::ITraceChannel** out) {
    if (Log().fail_open) {
        *out = nullptr;
        return oxa::result::FileNotFound;
    }
    *out = new Channel(owner + ".channel");
    return oxa::result::NoError;
}

class FileChannel : public Object<tracer::IFileTraceChannel> {
public:
    using Object::Object;
    oxa::result_t Open(const char16_t* path, tracer::ITraceChannel** out) override {
        // Logged before the outcome is decided, so an open that fails on request still leaves its
        // entry.
        Log().Add("open " + Utf8(path));
        return OpenedChannel(name, out);
    }
};

class RotatingChannel : public Object<tracer::IRotatingTraceChannel> {
public:
    using Object::Object;
    oxa::result_t Open(const tracer::RotatingChannelParams* p, tracer::ITraceChannel** out) override {
        // Joins the parameters with "|" in a fixed order, for example "rotate
        // app|/tmp|0|1024|0|3|true" for base name "app" and a size limit of 1024.
        Log().Add("rotate " + Utf8(p->base_name) + "|" + Utf8(p->directory) + "|" + std::to_string(p->reserved1) +
                  "|" + std::to_string(p->max_file_size) + "|" + std::to_string(p->reserved2) + "|" +
                  std::to_string(p->reserved3) + "|" + (p->enabled ? "true" : "false"));
        return OpenedChannel(name, out);
    }
};

// Has no Open step: the object that takes the settings is itself the channel, reached by querying
// it for ITraceChannel.
class SyslogChannel : public Object<tracer::ISyslogTraceChannel, tracer::ITraceChannel> {
public:
    using Object::Object;
    oxa::result_t SetIdent(const char* ident) override {
        Log().Add(std::string("ident ") + ident);
        return oxa::result::NoError;
    }
    oxa::result_t SetOptions(int32_t options) override {
        Log().Add("options " + std::to_string(options));
        return oxa::result::NoError;
    }
    oxa::result_t SetFacility(int32_t facility) override {
        Log().Add("facility " + std::to_string(facility));
        return oxa::result::NoError;
    }
};

// Both a formatter and a channel, so it can stand in front of the target channel it refers to. It
// owns one reference to that target until the target is replaced or the formatter is destroyed.
class Formatter : public Object<tracer::ITraceFormatter, tracer::ITraceChannel> {
public:
    using Object::Object;
    ~Formatter() override {
        if (target_) target_->Release();
    }
    oxa::result_t GetFormat(oxa::string_t* format) override {
        *format = oxa::string_t(format_.c_str());
        return oxa::result::NoError;
    }
    oxa::result_t SetFormat(const char* format) override {
        format_ = format;
        Log().Add("format " + format_);
        return oxa::result::NoError;
    }
    oxa::result_t GetTarget(tracer::ITraceChannel** out) override {
        *out = target_;
        if (target_) target_->AddRef();
        return oxa::result::NoError;
    }
    oxa::result_t SetTarget(tracer::ITraceChannel* target) override {
        Log().Add("target " + NameOf(target));
        // The order matters when the target is set to itself: releasing first could destroy the
        // object about to be stored.
        if (target) target->AddRef();
        if (target_) target_->Release();
        target_ = target;
        return oxa::result::NoError;
    }

private:
    std::string format_;
    tracer::ITraceChannel* target_ = nullptr;
};

// Makes objects of the one class it was built for. Construction and destruction keep
// live_factories in step, so a reference to a factory that is not released shows up there as a
// count above zero.
class Factory : public Object<oxa::IObjectFactory> {
public:
    explicit Factory(oxa::clsid_t clsid) : Object("factory"), clsid_(clsid) { ++Log().live_factories; }
    ~Factory() override { --Log().live_factories; }
    oxa::result_t CreateInstance(oxa::IServiceLocator*, oxa::iid_t id, void** out) override {
        // A scripted failure returns before anything is created, named or logged.
        if (Log().instance_failure != 0) return Log().instance_failure;
        switch (clsid_) {
            case tracer::kConsoleChannelClassId: return Made("console", new Channel(NewName("console")), id, out);
            case tracer::kFileChannelClassId: return Made("file", new FileChannel(NewName("file")), id, out);
            case tracer::kSyslogChannelClassId:
                // SyslogChannel reaches IObject through both of its interfaces, so the cast picks
                // the one through which Made receives it.
                return Made("syslog", static_cast<tracer::ISyslogTraceChannel*>(new SyslogChannel(NewName("syslog"))),
                            id, out);
            case tracer::kRotatingFileChannelClassId:
                return Made("rotating", new RotatingChannel(NewName("rotating")), id, out);
            // Just the formatter's id arrives here, since oxaGetObjectFactory builds factories for
            // five class ids and the other four are handled above.
            default:
                return Made("formatter", static_cast<tracer::ITraceFormatter*>(new Formatter(NewName("formatter"))),
                            id, out);
        }
    }

private:
    // The object arrives with one reference. A successful query raises the count to two and
    // Release brings it back to one, which the caller owns; a refused interface leaves one, so
    // Release destroys the object. The "create" entry is logged in both cases.
    static oxa::result_t Made(const char* kind, oxa::IObject* object, oxa::iid_t id, void** out) {
        Log().Add(std::string("create ") + kind);
        const oxa::result_t rc = object->QueryInterface(id, out);
        object->Release();
        return rc;
    }

    oxa::clsid_t clsid_;
};

}  // namespace

VEX_EXPORT_C uint32_t oxaGetObjectFactory(oxa::IServiceLocator*, oxa::clsid_t clsid, oxa::IObjectFactory** out) {
    *out = nullptr;
    // The scripted failure hits a single class id and needs a nonzero code; requests for other
    // classes go on as usual. The out pointer is already null by now.
    if (Log().fail_entry_class == clsid && Log().entry_failure != 0) return static_cast<uint32_t>(Log().entry_failure);
    switch (clsid) {
        case tracer::kConsoleChannelClassId:
        case tracer::kFileChannelClassId:
        case tracer::kSyslogChannelClassId:
        case tracer::kRotatingFileChannelClassId:
        case tracer::kFormatterClassId:
            *out = new Factory(clsid);
            return 0;
        default:
            return static_cast<uint32_t>(oxa::result::NotImplemented);
    }
}

// Hands out the module's own log, not a copy, so the caller must not delete it or use it once the
// module is unloaded.
VEX_EXPORT_C ServicesLog* vextest_trace_services_log() { return &Log(); }
