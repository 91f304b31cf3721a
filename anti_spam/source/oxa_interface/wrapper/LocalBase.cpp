/*
 * Forwards operations on the local base to the engine interface found through the database's
 * context. SetDataBase must come first, because it stores the engine handle that FindEngine reads;
 * OpenBase then names the base file. Each operation looks the engine up again instead of keeping
 * the pointer, and returns kEngineInit when there is none.
 */
#include "LocalBase.h"

#include "DataBase.h"
#include "EngineBinding.h"
#include "MethodResult.h"
#include "Utf16Conversion.h"
#include "oxa/rtl/string.h"
#include "plugin/CallSlot.h"

namespace vex_engine::local_base {

namespace {

// The engine interface is another library's object: called by slot, never through a C++ type.
enum : int {
    // These are positions in the engine's method table, so they must follow its layout exactly; a
    // wrong number calls a different method.
    kOpenLocalBase = 69,
    kLocalBaseAddMime = 70,
    kLocalBaseRemoveMime = 71,
    kLocalBaseSetLimits = 72,
};


}  // namespace

CVexLocalBase::CVexLocalBase(oxa::IServiceLocator* locator) : ObjectRoot(locator) {}

CVexLocalBase::~CVexLocalBase() {
    if (database_ != nullptr)
        database_->Release();
}

method_result_t CVexLocalBase::SetDataBase(CVEXDataBase* database) {
    // The new reference is taken before the old one is released. If the same database is set again
    // while this object holds its last reference, the count goes 1, 2, 1 and not through 0.
    if (database != nullptr)
        database->AddRef();
    if (database_ != nullptr)
        database_->Release();
    database_ = database;
    engine_handle_ = database != nullptr ? database->GetHandle() : nullptr;
    return kOk;
}

void* CVexLocalBase::FindEngine() const {
    void* engine = nullptr;
    // The handle is a pointer to the context pointer, and both levels may be null, so both are
    // checked before the lookup.
    if (engine_handle_ != nullptr && *engine_handle_ != nullptr)
        engine = engine_binding::FindEngine(engine_binding::ObjectContext(*engine_handle_));
    if (engine == nullptr)
        TraceError("Can't query Engine interface");
    return engine;
}

method_result_t CVexLocalBase::OpenBase(const char16_t* path) {
    void* engine = FindEngine();
    if (engine == nullptr)
        return kEngineInit;
    // Pairs become one four-byte character: the base file must be the one the host named.
    oxa::string_t text;
    // A conversion error is returned before the engine is called; the converted text lives until
    // the call returns.
    const oxa::result_t converted = ConvertUtf16ToUtf8(path, text);
    if (converted != oxa::result::NoError)
        return static_cast<method_result_t>(converted);
    return EngineResult(CallSlot<int>(engine, kOpenLocalBase, engine_handle_, text.c_str()));
}

method_result_t CVexLocalBase::AddMime(const CheckMessageData* message, uint64_t* id) {
    // Arguments are checked before the engine lookup, so a null pointer gives kInvalidArgument
    // even without a loaded database.
    if (message == nullptr || id == nullptr)
        return kInvalidArgument;
    void* engine = FindEngine();
    if (engine == nullptr)
        return kEngineInit;
    return Boundary("AddMime", [&] {
        return EngineResult(CallSlot<int>(engine, kLocalBaseAddMime, engine_handle_, message->data, message->size, id));
    });
}

method_result_t CVexLocalBase::RemoveMime(uint64_t id) {
    void* engine = FindEngine();
    if (engine == nullptr)
        return kEngineInit;
    return Boundary("RemoveMime",
                    [&] { return EngineResult(CallSlot<int>(engine, kLocalBaseRemoveMime, engine_handle_, id)); });
}

method_result_t CVexLocalBase::SetLimits(const LocalBaseLimits* limits) {
    if (limits == nullptr)
        return kInvalidArgument;
    void* engine = FindEngine();
    if (engine == nullptr)
        return kEngineInit;
    return Boundary("SetLimits", [&] {
        // A call by slot has no declaration to convert against, so the cast fixes the percentage's
        // type here.
        return EngineResult(CallSlot<int>(engine, kLocalBaseSetLimits, engine_handle_, limits->count_limit,
                                 limits->max_age_seconds, static_cast<int32_t>(limits->match_percentage)));
    });
}

}  // namespace vex_engine::local_base
