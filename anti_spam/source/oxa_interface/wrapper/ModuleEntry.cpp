/*
 * Connects class ids to the factories of the module's objects and passes parents to objects that
 * can hold one. Both functions report through their result.
 */
#include "ModuleEntry.h"

#include "EngineObjects.h"
#include "Lantrel.h"
#include "MethodResult.h"
#include "VEXQuarantine.h"

namespace vex_engine {

namespace {

template <typename Impl>
using Factory = oxa::GenericObjectFactory<Impl, oxa::LocatorObjectFactory, oxa::EngineExceptionPolicy>;

// Each instantiation has the same plain signature, so the table can store it as a function
// pointer.
template <typename Impl>
oxa::result_t HandOut(oxa::IServiceLocator* locator, oxa::IObjectFactory** out) {
    return oxa::HandOutFactory<Factory<Impl>, oxa::EngineExceptionPolicy>(locator, out);
}

constexpr oxa::ClassEntry kClasses[] = {
    {kEngineClassId, HandOut<CVEXEngine>},
    {kCompilerClassId, HandOut<CVEXEngineCompiler>},
    {kLantrelClassId, HandOut<CVEXLantrel>},
    {kQuarantineClassId, HandOut<quarantine::CVEXQuarantine>},
};

}  // namespace

uint32_t GetObjectFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid, oxa::IObjectFactory** out) {
    return oxa::GetObjectFactoryFromTable(kClasses, locator, clsid, out);
}

uint32_t SetParent(oxa::IObject* object, oxa::IObject* parent) {
    // The cast goes from one interface to another on the same object and gives null if the object
    // has no parent holder.
    auto* holder = object != nullptr ? dynamic_cast<CParentHolder*>(object) : nullptr;
    if (holder == nullptr)
        return kEngineFailure;
    // A null parent is passed on too and clears the stored one.
    holder->SetParentObject(parent);
    return kOk;
}

}  // namespace vex_engine
