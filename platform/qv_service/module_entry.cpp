// libqv_service.so: the framework services library the SDK loads by name. Its entry serves the
// root service locator and the trace objects.
#include "oxa/rtl/factory.h"
#include "services.h"
#include "trace_objects.h"
#include "vex_export.h"

namespace {

// Binds one implementation class to the generic factory, giving each table row a plain function
// with the same signature.
template <typename Impl>
oxa::result_t HandOut(oxa::IServiceLocator* locator, oxa::IObjectFactory** out) {
    return oxa::HandOutFactory<oxa::GenericObjectFactory<Impl, oxa::SimpleObjectFactory>>(locator, out);
}

// Pairs a class id with the function that hands out its factory. The entry function below consults
// this table alone, so a class without a row cannot be created through it.
const oxa::ClassEntry kClasses[] = {
    {qv_service::kRootLocatorClassId, HandOut<qv_service::RootLocator>},
    {tracer::kConsoleChannelClassId, HandOut<qv_service::ConsoleChannel>},
    {tracer::kFileChannelClassId, HandOut<qv_service::FileChannel>},
    {tracer::kSyslogChannelClassId, HandOut<qv_service::SyslogChannel>},
    {tracer::kRotatingFileChannelClassId, HandOut<qv_service::RotatingFileChannel>},
    {tracer::kFormatterClassId, HandOut<qv_service::Formatter>},
};

}  // namespace

// NetworkModule looks up this same pair of entry names in the library it loads, so both modules
// follow one convention.
VEX_EXPORT_C uint32_t oxaGetObjectFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid, oxa::IObjectFactory** out) {
    if (!out) return static_cast<uint32_t>(oxa::result::InvalidArgument);
    return oxa::GetObjectFactoryFromTable(kClasses, locator, clsid, out);
}

VEX_EXPORT_C uint32_t oxaCanUnloadModule() { return oxa::CanUnloadModule(); }
