/*
 * Builds and tears down the per-thread session that messages are checked with. SessionCreate
 * allocates a small cell, constructs an EngineSession in it, and then fills the shared
 * SessionCheckState step by step: resolver, options, filter storage, image library, interpreter
 * and lantrel. Later steps take pointers that earlier ones stored, so the order matters. A step
 * that fails returns at once and leaves the partial state in the cell; SessionDestroy copes with
 * that by testing what was made before releasing it. The Free helpers release result records and
 * reset their pointers and counts, so the same record can be cleared again.
 */
#include "EngineSession.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "BuiltinParts.h"
#include "CFLibraryInterface.h"
#include "ContentFilterCallsAdapter.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "Database.h"
#include "DIdavo/VexMemory.h"
#include "EngineInterface.h"
#include "LuaSession.h"
#include "lua_modules.h"
#include "ProviderProxy.h"
#include "ResolverToLua.h"
#include "Dkim.h"
#include "IpAnalyzer.h"
#include "SpamProbability.h"
#include "SurblParser.h"
#include "VEXDNSResolver.h"
#include "content_interpreter.h"
#include "oxa/rtl/object.h"
#include "transcode_interface.h"
#include "uspoofing.h"
#include "vex_hostlookup_wrap.h"

namespace {

constexpr uint32_t kLantrelStampSection = 0x5f0000;
constexpr oxa::iid_t kShinglesFactoryId = 0x245e4bf1;
constexpr oxa::iid_t kShinglesSearcherId = 0xe71f8945;
constexpr oxa::iid_t kShinglesSerializableId = 0x865c4b55;

// What the session asks of the searcher's serializable face: open the storage at a path.
struct IShinglesSerializable : oxa::IObject {
    virtual oxa::result_t OpenStorage(const wchar_t* path) = 0;

protected:
    // Protected and not virtual, so a holder cannot delete through this interface; a reference is
    // given back with Release.
    ~IShinglesSerializable() = default;
};

const DefaultResolverHooks kRealResolverHooks = {InitDefaultDNSResolver, DestroyDefaultDNSResolver};
// Never null, because the setter puts the real hooks in place of a null argument; the calls
// through it rely on that.
const DefaultResolverHooks* g_resolver_hooks = &kRealResolverHooks;

// The rules' view of a database for the rule-script session.
class DatabaseLuaBases final : public ILuaSessionBases {
public:
    explicit DatabaseLuaBases(Database* database) : database_(database) {}
    size_t GetLuaChunkCount() const override {
        // Zero chunks without a database means a loop over the count never reaches GetLuaChunk,
        // which uses database_ unchecked.
        return database_ != nullptr ? database_->GetLuaChunkCount() : 0;
    }
    LuaChunkBuffer GetLuaChunk(size_t index) const override {
        DataBuffer chunk = database_->GetLuaChunk(index);
        return LuaChunkBuffer{chunk.data, chunk.size};
    }
    bool GetRuleChunk(LuaChunkBuffer*) const override { return false; }
    void* GetDatabaseToLua() override {
        // The cast to IDatabaseToLua happens before the pointer turns into void*, so whoever
        // receives it must cast back to exactly that type and not to Database.
        return database_ != nullptr ? static_cast<IDatabaseToLua*>(database_) : nullptr;
    }

private:
    Database* database_;
};

int ProtectedDatabaseOpen(lua_State* L) {
    return tolua_database_register(L);
}

// Takes the pointer by reference and leaves it null, so a second call does nothing. It gives back
// memory only and runs no destructor; for an object the caller must run the destructor first.
template <class T>
void FreeArray(const VEXAllocator* allocator, T*& array) {
    if (array != nullptr)
        VEXFree(allocator, array);
    array = nullptr;
}

}  // namespace

void SetDefaultResolverHooks(const DefaultResolverHooks* hooks) {
    g_resolver_hooks = hooks != nullptr ? hooks : &kRealResolverHooks;
}

void InstallEngineLuaServices() {
    // Sessions are made on every scan thread; the services are the same for all of them.
    static std::once_flag once;
    // The first caller fills the table while others wait, so no thread returns from here before
    // the services are set.
    std::call_once(once, [] {
        LuaSessionServices services;
        services.open_common = tolua_TimeUtils_register;
        services.open_database = ProtectedDatabaseOpen;
        services.open_surbl_parser = tolua_surbl_parser_tolua_register;
        services.open_environment = tolua_environment_register;
        services.create_surbl_parser = CreateSurblParser;
        services.destroy_surbl_parser = DestroySurblParser;
        services.create_resolver = CreateResolverForLuaSession;
        services.destroy_resolver = DestroyResolverForLuaSession;
        SetLuaSessionServices(services);
    });
}

// Frees each text before the array that holds the pointers, then empties the list so that a later
// call finds nothing to free.
void FreeTextList(const VEXAllocator* allocator, TextList* list) {
    if (list->texts != nullptr) {
        for (uint32_t i = 0; i < list->count; ++i)
            VEXFree(allocator, list->texts[i]);
        VEXFree(allocator, list->texts);
    }
    list->texts = nullptr;
    list->count = 0;
}

void FreeCheckResult(const VEXAllocator* allocator, EngineCheckResult* result) {
    FreeArray(allocator, result->method);
    // The headers are kept as two separate fields, so they are wrapped in a temporary list to
    // reuse FreeTextList. Only the temporary is emptied by that call, which is why the record's
    // own pointer and count are reset by hand afterwards.
    TextList headers{result->headers, result->header_count};
    FreeTextList(allocator, &headers);
    result->headers = nullptr;
    result->header_count = 0;
    FreeTextList(allocator, &result->white_phrases);
    FreeTextList(allocator, &result->black_phrases);
    FreeTextList(allocator, &result->white_emails);
    FreeTextList(allocator, &result->black_emails);
    FreeArray(allocator, result->options_result);
    result->options_result_count = 0;
}

void FreeFoundTerms(const VEXAllocator* allocator, FoundTermRecord*& terms, uint32_t& count) {
    // The null test sits in the loop condition so that a count left without an array is not
    // followed.
    for (uint32_t i = 0; terms != nullptr && i < count; ++i) {
        VEXFree(allocator, terms[i].term);
        VEXFree(allocator, terms[i].category);
    }
    FreeArray(allocator, terms);
    count = 0;
}

// Each entity term owns two strings, freed before the array. The keys are a flat array with
// nothing to free per element, so one call is enough for them.
void FreeEntityTerms(const VEXAllocator* allocator, EngineServiceResult& service) {
    for (uint32_t i = 0; service.entity_terms != nullptr && i < service.entity_term_count; ++i) {
        VEXFree(allocator, service.entity_terms[i].category);
        VEXFree(allocator, service.entity_terms[i].term);
    }
    FreeArray(allocator, service.entity_terms);
    FreeArray(allocator, service.entity_term_keys);
    service.entity_term_count = 0;
}

void FreeServiceResult(const VEXAllocator* allocator, EngineServiceResult* service) {
    // The text hangs off the ivh record, so it has to go while the record can still be read.
    if (service->ivh != nullptr) {
        VEXFree(allocator, service->ivh->text);
        FreeArray(allocator, service->ivh);
    }
    FreeArray(allocator, service->executed_rules);
    service->executed_rule_count = 0;
    FreeArray(allocator, service->checksums);
    service->checksum_count = 0;
    FreeArray(allocator, service->category);
    FreeFoundTerms(allocator, service->recent_terms, service->recent_term_count);
    FreeFoundTerms(allocator, service->other_terms, service->other_term_count);
    FreeEntityTerms(allocator, *service);
}

// The handle is really the address of a SessionCell, and reading it as a void** yields the cell's
// first field. This works only while session stays the first member of SessionCell. A cell whose
// session was never constructed gives null.
EngineSession* SessionOf(void** handle) {
    if (handle == nullptr || *handle == nullptr)
        return nullptr;
    return static_cast<EngineSession*>(*handle);
}

EngineSession::EngineSession(const VEXAllocator* allocator, dynamic_context_t* context, void** database,
                             void* rule_value, oxa::IObject* service_locator)
    : AbstractInterfaceImpl(allocator, context) {
    // The asynchronous resolver: without one, rules and the default resolver go without it.
    auto* factory =
        static_cast<VEXDNSResolverAsyncFactory*>(context_find_interface(context, kDnsResolverAsyncFactoryId));
    if (factory == nullptr) {
        vex_log_error("%hs : failed query interface for VEXDNSResolverAsyncFactory", "CreateResolverAsync");
    } else {
        const int code = factory->CreateResolver(&async_resolver_);
        if (code != VEX_OK) {
            vex_log_error("%hs : CreateResolver error code %d", "CreateResolverAsync", code);
            // Reset in case the failed call wrote something, since the pointer is later handed to
            // the Lua session and deleted in the destructor.
            async_resolver_ = nullptr;
        }
    }
    // The session holds its own reference for its whole life; the destructor gives it back, and so
    // does the failure path below.
    service_locator_ = service_locator;
    if (service_locator_ != nullptr)
        service_locator_->AddRef();
    state_ = SessionCheckState{};

    // Both the cell and its content are used unchecked here, so the caller must have tested them,
    // as SessionCreate does.
    Database* db = static_cast<Database*>(*database)->Self();
    // This adapter lives on the stack and ends with the constructor, so it serves only the
    // creation call below.
    DatabaseLuaBases bases(db);
    const int code = CreateLuaSession(&lua_session_, allocator, &bases, context, async_resolver_, rule_value);
    if (code != VEX_OK) {
        // When a constructor throws, the destructor of the same class does not run, so what was
        // acquired so far is released by hand.
        if (service_locator_ != nullptr)
            service_locator_->Release();
        delete async_resolver_;
        throw VEXErrorException(code);
    }
    // The state only borrows these two pointers. The private members own them, and the destructor
    // frees them through the members, so code that works on the state must not delete them.
    state_.lua_session = lua_session_;
    state_.async_resolver = async_resolver_;

    oxa::IObject* searcher = nullptr;
    // A failure here is logged and not thrown: the session is usable without a searcher, and the
    // state then holds null.
    const int shingles = GetShinglesSearcher(&searcher);
    // A host without a service locator (a command-line driver) has no searcher to miss.
    if (shingles != VEX_OK)
        vex_log(service_locator_ != nullptr ? VEX_LOG_ERROR : VEX_LOG_DEBUG,
                "%hs: can't get shingles searcher,err= %d", "EngineSession", shingles);
    state_.shingles_searcher = searcher;
}

// The Lua session was created with the asynchronous resolver, so it is destroyed before the
// resolver. The searcher and the locator are counted references and are only released.
EngineSession::~EngineSession() {
    if (shingles_searcher_ != nullptr)
        shingles_searcher_->Release();
    if (service_locator_ != nullptr)
        service_locator_->Release();
    LuaSession::Destroy(lua_session_);
    delete async_resolver_;
    if (spare_ != nullptr)
        delete static_cast<INonCopyable*>(spare_);
}

// Walks from the service locator to a factory, from it to a searcher instance, and then to the
// serializable face that opens the storage. Intermediate references are released on every path,
// and only a searcher whose storage opened is kept. The pointer given out is borrowed: no
// reference is added for the caller, who must not release it.
int EngineSession::GetShinglesSearcher(oxa::IObject** out) {
    if (out == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    // A searcher made earlier is returned as it is, so the storage is opened successfully at most
    // once per session.
    if (shingles_searcher_ != nullptr) {
        *out = shingles_searcher_;
        return VEX_OK;
    }
    *out = nullptr;
    constexpr const char* kName = "GetShinglesSearcher";
    // A host without a service locator (a command-line driver) has no searcher to give.
    if (service_locator_ == nullptr) {
        vex_log_debug("%hs: can't create shingles searcher factory,result = %d", kName,
                      static_cast<int>(0x80000001u));
        return VEX_ERROR_UNSPECIFIED;
    }
    oxa::IServiceLocator* locator = nullptr;
    oxa::result_t rc =
        service_locator_->QueryInterface(oxa::IServiceLocator::iid, reinterpret_cast<void**>(&locator));
    oxa::IObjectFactory* factory = nullptr;
    // Both the code and the pointer are tested, so a call that reports success but yields nothing
    // counts as a failure as well.
    if (rc >= 0 && locator != nullptr) {
        rc = locator->GetInterface(kShinglesFactoryId, 0, reinterpret_cast<void**>(&factory));
    }
    if (rc < 0 || factory == nullptr) {
        if (locator != nullptr)
            locator->Release();
        vex_log_error("%hs: can't create shingles searcher factory,result = %d", kName, static_cast<int>(rc));
        return VEX_ERROR_UNSPECIFIED;
    }
    oxa::IObject* instance = nullptr;
    rc = factory->CreateInstance(locator, kShinglesSearcherId, reinterpret_cast<void**>(&instance));
    // Neither is needed once the instance call has returned, so they are released before the
    // result is looked at and the error paths below need not care about them.
    factory->Release();
    locator->Release();
    if (rc < 0 || instance == nullptr) {
        vex_log_error("%hs: can't create shingles searcher instance,result = %d", kName,
                      static_cast<int>(rc));
        return VEX_ERROR_UNSPECIFIED;
    }
    IShinglesSerializable* serializable = nullptr;
    rc = instance->QueryInterface(kShinglesSerializableId, reinterpret_cast<void**>(&serializable));
    if (rc < 0 || serializable == nullptr) {
        instance->Release();
        vex_log_error("%hs: can't get shingles serializable interface,result = %d", kName,
                      static_cast<int>(rc));
        return VEX_ERROR_UNSPECIFIED;
    }
    const char* directory = GetContext() != nullptr ? GetContext()->service_directory : nullptr;
    std::wstring path;
    for (const char* c = directory != nullptr ? directory : ""; *c != '\0'; ++c) {
        // Widens byte by byte. The step through unsigned char keeps high bytes positive: 0xE9
        // becomes 0x00E9, where a signed char would be sign-extended to a different character.
        path.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*c)));
    }
    rc = serializable->OpenStorage(path.c_str());
    // This face was wanted only for opening the storage; the instance keeps its own reference.
    serializable->Release();
    // Storage that does not open is not treated as an error: the result is VEX_OK with a null
    // searcher, so callers must test the pointer too. Nothing is cached, so the next call tries
    // the whole chain again.
    if (rc < 0) {
        instance->Release();
        vex_log_info("%hs: can't open storage,result = %d", kName, static_cast<int>(rc));
        return VEX_OK;
    }
    shingles_searcher_ = instance;
    *out = instance;
    return VEX_OK;
}

namespace {

// The context was constructed with a pointer to the proxy, so it goes first. Both pointers are
// nulled, which lets SessionDestroy call this again after a failed start has already cleaned up.
int SessionStopLantrel(SessionCheckState* state, const VEXAllocator* allocator) {
    if (state->lantrel_context != nullptr) {
        vex::Delete(allocator, state->lantrel_context);
        state->lantrel_context = nullptr;
    }
    if (state->lantrel_proxy != nullptr) {
        vex::Delete(allocator, state->lantrel_proxy);
        state->lantrel_proxy = nullptr;
    }
    return VEX_OK;
}

int SessionStartLantrel(SessionCheckState* state, Database* database, dynamic_context_t* context,
                        const VEXAllocator* allocator) {
    if (state == nullptr || database == nullptr || context == nullptr || allocator == nullptr) {
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    fstorage_section* section = fstorage_find_section(database->GetStorage(), kLantrelStampSection);
    if (section == nullptr) {
        vex_log_error("SessionCreate: no section with lantrel bases stamp. Base corrupted");
        return VEX_ERROR_BASE_READ;
    }
    if (fstorage_section_load(section) != 0 || fstorage_section_get_data(section) == nullptr) {
        vex_log_error("SessionCreate: no lantrel bases stamp section");
        return VEX_ERROR_BASE_READ;
    }
    // The size has to be checked before the copy below, which reads exactly 8 bytes whatever the
    // section holds.
    if (fstorage_section_get_size(section) != 8) {
        vex_log_error("SessionCreate: lantrel bases stamp section corrupted");
        return VEX_ERROR_BASE_READ;
    }
    uint64_t timestamp = 0;
    // Copied rather than read through a cast pointer, so the section data needs no particular
    // alignment.
    memcpy(&timestamp, fstorage_section_get_data(section), 8);
    constexpr const char* kName = "SessionStartLantrel";
    try {
        state->lantrel_proxy = vex::NewOrThrow<lantrel::ProviderProxy>(allocator, allocator);
        // A proxy that fails to initialise is still kept, registered and given to the context;
        // only exceptions end the start.
        if (state->lantrel_proxy->Init(context->service_directory) != VEX_OK) {
            vex_log_warning("%hs: lantrel is unavailable", kName);
        } else {
            vex_log_debug("%hs: lantrel provider proxy inited", kName);
        }
        const int rc = state->lantrel_proxy->RegisterOfflineDb(timestamp);
        vex_log_debug("%hs: register offline db to lantrel (%d) %hs", kName, rc, rc == 0 ? "ok" : "failed");
        state->lantrel_context =
            vex::NewOrThrow<LantrelSessionContext>(allocator, context, allocator, state->lantrel_proxy);
        return VEX_OK;
    } catch (const VEXErrorException& e) {
        // At this point there may be no proxy, a proxy alone, or both objects; the stop function
        // handles each case.
        SessionStopLantrel(state, allocator);
        vex_log_error("%hs. VEXErrorException caught. error code: %d(%hs)", kName, e.code, e.what());
        return e.code;
    } catch (const std::exception& e) {
        SessionStopLantrel(state, allocator);
        vex_log_error("%hs. std::exception caught(%hs)", kName, e.what());
        return VEX_ERROR_UNSPECIFIED;
    } catch (...) {
        SessionStopLantrel(state, allocator);
        vex_log_error("%hs. Exception caught", kName);
        return VEX_ERROR_UNSPECIFIED;
    }
}

CheckOptionList ConvertOptions2CheckOptions(const VEXAllocator* allocator, const DatabaseOptionList& options,
                                            bool* failed) {
    *failed = false;
    // An empty base list yields a null array with failed still false, so callers must tell failure
    // by the flag and not by the null pointer.
    CheckOptionList list{nullptr, 0};
    if (options.count == 0)
        return list;
    list.pairs = vex::NewArray<CheckOptionPair>(allocator, options.count);
    if (list.pairs == nullptr) {
        *failed = true;
        return list;
    }
    for (uint32_t i = 0; i < options.count; ++i) {
        // Each pair takes the option's id and its default value: entries with ids 7 and 9 and
        // defaults 1 and 0 become {7, 1} and {9, 0}, with a count of 2.
        list.pairs[i] =
            CheckOptionPair{static_cast<uint32_t>(options.entries[i].id), options.entries[i].default_value};
    }
    // Set only after the pairs are filled, so a failed allocation returns a null array with a
    // count of 0.
    list.count = options.count;
    return list;
}

}  // namespace

// Shared with the check: the base's options as an owned option list; 0, the base's code or 3.
int BaseOptionList(const VEXAllocator* allocator, Database* database, CheckOptionList* out,
                   const char* failure) {
    DatabaseOptionList options{nullptr, 0};
    const int rc = database->GetFilterOptions(&options);
    if (rc != VEX_OK) {
        // The failure text serves as the log format with the code as its argument, so it must be a
        // valid format string that takes at most one int. The output list is left untouched on
        // this path.
        vex_log_error(failure, rc);
        return rc;
    }
    bool failed = false;
    *out = ConvertOptions2CheckOptions(allocator, options, &failed);
    return failed ? VEX_ERROR_NO_MEMORY : VEX_OK;
}

int EngineInterface::SessionCreate(void** database_cell, void* parameters_record, void** session_out) {
    if (database_cell == nullptr || *database_cell == nullptr)
        return VEX_OK;
    Database* database = static_cast<Database*>(*database_cell)->Self();
    if (database == nullptr)
        return VEX_ERROR_INVALID_DATA;
    auto* parameters = static_cast<EngineSessionParameters*>(parameters_record);
    // The caller's allocator wins over the database's. The choice is stored in the cell, because
    // everything allocated with it here must be freed with the same one.
    const VEXAllocator* allocator = parameters != nullptr && parameters->allocator != nullptr
                                        ? parameters->allocator
                                        : database->GetAllocator();
    if (allocator == nullptr || session_out == nullptr)
        return VEX_ERROR_NO_MEMORY;
    // The cell also keeps its allocator, so that a half-made session can still be freed.
    auto* cell = static_cast<SessionCell*>(VEXCalloc(allocator, sizeof(SessionCell)));
    if (cell == nullptr)
        return VEX_ERROR_NO_MEMORY;
    // The cell comes zeroed, so its session is null until construction succeeds. From here on the
    // handle is already given out, and a failing return leaves it set: the caller must pass it to
    // SessionDestroy to free whatever was made.
    cell->allocator = allocator;
    *session_out = cell;

    dynamic_context_t* context = GetContext();
    // Must come before the constructor below, which creates the Lua session that uses these
    // services.
    InstallEngineLuaServices();
    try {
        // Exceptions stop here and become codes. If the constructor throws, cell->session stays
        // null and SessionDestroy frees just the cell.
        cell->session = vex::NewOrThrow<EngineSession>(
            allocator, allocator, context, database_cell, parameters != nullptr ? parameters->rule_value : nullptr,
            parameters != nullptr ? parameters->service_locator : nullptr);
    } catch (const VEXErrorException& e) {
        vex_log_error("%hs: VEXErrorException: %hs", "CreateEngineSession", e.what());
        return e.code;
    } catch (...) {
        vex_log_error("%hs unknown internal error occured", "CreateEngineSession");
        return VEX_ERROR_INTERNAL;
    }
    EngineSession* session = cell->session;
    SessionCheckState& state = session->state();
    lua_State* L = state.lua_session->GetLuaState();

    int rc = IpAnalyzer::CreateIpAnalyzer(&state.ip_analyzer, L, allocator, "IpAnalyzer");
    if (rc != VEX_OK)
        return rc;
    // The switch is a function in the rule scripts, so it can be asked only once the Lua session
    // exists. When disabled, the analyzer is still made but gets no data from the base.
    if (IpAnalyzer::IsIpAnalyzerEnabled(L)) {
        size_t size = 0;
        const void* data = database->GetIpAnalyzerData(&size);
        if (data != nullptr && size > 0) {
            state.ip_analyzer->Deserialize(static_cast<const uint32_t*>(data), size);
        }
    }

    state.spam_probability = vex::New<SpamProbability>(allocator, allocator);
    if (state.spam_probability == nullptr)
        return VEX_ERROR_NO_MEMORY;

    // A resolver supplied by the caller is borrowed: with owns_resolver at 0, SessionDestroy
    // leaves it alone. Only one made through the hooks is marked as owned and destroyed.
    if (parameters != nullptr && parameters->resolver != nullptr) {
        state.resolver = parameters->resolver;
        state.owns_resolver = 0;
    } else {
        VEXDNSResolver* resolver = nullptr;
        rc = g_resolver_hooks->init(database->GetContext(), allocator, state.async_resolver, &resolver);
        // Not fatal: the session goes on with a null resolver.
        if (rc != VEX_OK) {
            vex_log_error("SessionCreate failed: CreateDefaultDNSResolverWrapper returned [%d]", rc);
            state.owns_resolver = 0;
        } else {
            state.resolver = resolver;
            state.owns_resolver = 1;
        }
    }

    // Zeroed, so without parameters the extra, rule value and locator fields stay null.
    state.resolver_record = static_cast<ResolverRecord*>(VEXCalloc(allocator, sizeof(ResolverRecord)));
    if (state.resolver_record == nullptr)
        return VEX_ERROR_NO_MEMORY;
    if (parameters != nullptr) {
        state.resolver_record->resolver_extra = parameters->resolver_extra;
        state.resolver_record->rule_value = parameters->rule_value;
        state.resolver_record->service_locator = parameters->service_locator;
    }
    state.resolver_record->allocator = allocator;
    // Copies the pointer chosen above, so this must follow the resolver step; later changes to
    // state.resolver do not reach the record.
    state.resolver_record->resolver = state.resolver;
    // Keeps the caller's cell and not the database itself, so the cell must outlive the session. A
    // session that failed before this line has no database, and SessionDestroy then hands no
    // statistics back.
    state.database = database_cell;

    auto* codepage =
        context != nullptr
            ? reinterpret_cast<transcode_interface*>(context_find_interface(context, TRANSCODE_INTERFACE_ID))
            : nullptr;
    // Without the transcode interface the session is still made, but it has neither a spoof
    // checker nor an IDN converter.
    if (codepage == nullptr) {
        vex_log_error("SessionCreate: Can't get transcode interface");
    } else {
        try {
            state.spoof_checker = vex::NewOrThrow<uspoofing::Checker>(allocator, codepage);
            // Comes from plain new while the checker comes from the allocator, so SessionDestroy
            // has to free the two in different ways.
            state.idn_converter = new vex_utf8::VexUtf8Holder();
        } catch (const VEXErrorException& e) {
            return e.code;
        } catch (const std::bad_alloc&) {
            return VEX_ERROR_NO_MEMORY;
        }
        rc = RegisterVexUtf8(state.idn_converter, codepage, L, allocator);
        if (rc != VEX_OK)
            return rc;
    }

    rc = BaseOptionList(allocator, database, &state.base_options,
                        "SessionCreate: GetFilterOptionsList failed");
    if (rc != VEX_OK)
        return rc;

    auto* filtration =
        context != nullptr
            ? static_cast<CFLibraryInterface*>(context_find_interface(context, kFiltrationInterfaceId))
            : nullptr;
    // Required even when the base has no filter database, because this interface is also what
    // answers that question below.
    if (filtration == nullptr) {
        vex_log_error("SessionCreate: Can't get cf interface");
        return VEX_ERROR_READ;
    }
    // The filter library works on a clone owned by the session, which SessionDestroy closes and
    // destroys once the filter is closed.
    state.storage_clone = fstorage_clone(database->GetStorage());
    if (state.storage_clone == nullptr) {
        vex_log_error("SessionCreate: Can't open fstorage");
        return VEX_ERROR_NO_MEMORY;
    }
    state.filtration = filtration->filter_open_fs(allocator, context, state.storage_clone);
    // A base without a filter database still checks with its rules alone.
    if (state.filtration == nullptr && filtration->IsFilterDatabase(state.storage_clone) != 0) {
        vex_log_error("SessionCreate: Can't open fstorage");
        return VEX_ERROR_NO_MEMORY;
    }
    if (state.filtration != nullptr) {
        state.filter_calls = vex::New<ContentFilterCallsAdapter>(allocator, filtration);
        if (state.filter_calls == nullptr)
            return VEX_ERROR_NO_MEMORY;
    }

    auto* ivh =
        static_cast<IVHLibraryInterface*>(context_find_interface(context, kImageSignatureInterfaceId));
    if (ivh == nullptr) {
        vex_log_error("SessionCreate: Can't get ivh interface");
        return VEX_ERROR_READ;
    }
    state.ivh_library = ivh->CreateLibrary(allocator);
    if (state.ivh_library == nullptr) {
        vex_log_error("SessionCreate: Can't create ivh library");
        return VEX_ERROR_NO_MEMORY;
    }

    state.mime_options = MimeCheckOptions();
    try {
        // Takes the filter and its call adapter as constructed above, either of which may be null,
        // so it has to come after both.
        state.interpreter =
            vex::New<ContentInterpreter>(allocator, allocator, context, state.filtration, state.filter_calls);
    } catch (...) {
        return VEX_ERROR_NO_MEMORY;
    }
    if (state.interpreter == nullptr)
        return VEX_ERROR_NO_MEMORY;

    // The context is known to be non-null here, since the filtration interface could not have been
    // found without it.
    const char* cloud = context->map_file_path_v2;
    if (cloud != nullptr) {
        // Copies at most 4095 characters, and the zeroed state keeps the last byte as terminator.
        // A path of 5000 characters is cut to its first 4095.
        strncpy(state.cloud_path, cloud, sizeof state.cloud_path - 1);
    }

    // Lantrel is optional: the code is logged but not returned, and after a failed start both
    // lantrel pointers are null.
    rc = SessionStartLantrel(&state, database, context, allocator);
    if (rc != VEX_OK)
        vex_log_debug("%hs: lantrel initing failed.Error code:%d", "SessionCreate", rc);

    state.mass_mail = 0;
    state.result.code = kResultNotChecked;
    return VEX_OK;
}

// Accepts a session at any stage of construction, from an empty cell to a complete one. Objects go
// before the things they use, and the session and its cell go last because everything else is
// reached through them.
int EngineInterface::SessionDestroy(void** handle) {
    if (handle == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    auto* cell = reinterpret_cast<SessionCell*>(handle);
    EngineSession* session = cell->session;
    const VEXAllocator* allocator = cell->allocator;
    if (session == nullptr) {
        VEXFree(allocator, cell);
        return VEX_OK;
    }
    SessionCheckState& state = session->state();
    // Resolved again through the cell, so a cell that has since been emptied gives a null database
    // instead of a stale pointer.
    Database* database = state.database != nullptr && *state.database != nullptr
                             ? static_cast<Database*>(*state.database)->Self()
                             : nullptr;
    dynamic_context_t* context = session->GetContext();

    if (state.ip_analyzer != nullptr) {
        // The statistics must be handed to the database before the analyzer holding them is
        // destroyed.
        if (state.ip_analyzer->HasData() && database != nullptr)
            database->AddSessionIpStatistics(state.ip_analyzer);
        IpAnalyzer::DestroyIpAnalyzer(state.ip_analyzer, allocator);
        state.ip_analyzer = nullptr;
    }
    if (state.spam_probability != nullptr) {
        // The object lives in allocator memory, so its destructor is run explicitly; FreeArray
        // then returns the memory and nulls the pointer.
        state.spam_probability->~SpamProbability();
        FreeArray(allocator, state.spam_probability);
    }
    if (state.spoof_checker != nullptr) {
        state.spoof_checker->~Checker();
        FreeArray(allocator, state.spoof_checker);
    }
    FreeArray(allocator, state.base_options.pairs);
    state.base_options.count = 0;

    // The interface is looked up again because the session keeps only the filter it opened, not
    // the library that has to close it.
    auto* filtration =
        static_cast<CFLibraryInterface*>(context_find_interface(context, kFiltrationInterfaceId));
    if (state.filtration != nullptr && filtration != nullptr)
        filtration->filter_close(state.filtration);
    state.filtration = nullptr;
    // Comes after filter_close, since the filter was opened on this clone.
    if (state.storage_clone != nullptr) {
        fstorage_close(state.storage_clone);
        fstorage_destroy(state.storage_clone);
    }
    state.storage_clone = nullptr;
    auto* ivh =
        static_cast<IVHLibraryInterface*>(context_find_interface(context, kImageSignatureInterfaceId));
    if (state.ivh_library != nullptr && ivh != nullptr)
        ivh->DestroyLibrary(allocator, state.ivh_library);
    state.ivh_library = nullptr;
    if (state.check_context != nullptr) {
        delete state.check_context;
        state.check_context = nullptr;
    }

    // A resolver that will not go is reported, but the rest of the session still goes.
    int result = VEX_OK;
    if (state.owns_resolver != 0 && state.resolver != nullptr) {
        const int rc =
            g_resolver_hooks->destroy(context, allocator, static_cast<VEXDNSResolver*>(state.resolver));
        if (rc != VEX_OK) {
            vex_log_error("SessionDestroy failed: DestroyDefaultDNSResolverWrapper returned [%d]", rc);
            result = VEX_ERROR_HOSTLOOKUP;
        }
    }
    // Cleared whether it was owned, borrowed or failed to go.
    state.resolver = nullptr;

    // The record only holds pointers owned elsewhere, so freeing the record itself is enough.
    FreeArray(allocator, state.resolver_record);
    if (state.interpreter != nullptr) {
        state.interpreter->~ContentInterpreter();
        FreeArray(allocator, state.interpreter);
    }
    // The interpreter's entities free their filter results through it.
    if (state.filter_calls != nullptr) {
        state.filter_calls->~ContentFilterCallsAdapter();
        FreeArray(allocator, state.filter_calls);
    }
    FreeCheckResult(allocator, &state.result);
    FreeServiceResult(allocator, &state.service);
    // The check's list may be borrowed, so the flag decides whether it is freed; the pointer is
    // cleared below in both cases.
    if (state.option_list_owned != 0)
        FreeArray(allocator, state.check_option_list.pairs);
    FreeArray(allocator, state.merged_options.pairs);
    state.check_option_list = CheckOptionList{nullptr, 0};
    FreeMimeInfo(allocator, &state.mime_info);

    SessionStopLantrel(&state, allocator);
    // Needs the Lua state, which lives until the session is deleted below.
    Dkim::DestroySignaturesParser(state.dkim, state.lua_session != nullptr ? state.lua_session->GetLuaState() : nullptr);
    state.dkim = nullptr;
    delete state.idn_converter;
    state.idn_converter = nullptr;

    // The state reference points into the session and dies with it. The allocator was copied out
    // of the cell at the start, so it can still free the cell afterwards.
    vex::Delete(allocator, session);
    VEXFree(allocator, cell);
    return result;
}
