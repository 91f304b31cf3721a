// The stand-in engine library (see fake_engine.h). Its library id is FAKE_LIBRARY_ID.

#include "fake_engine/fake_engine.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "DIdavo/VEXError.h"
#include "EngineInterface.h"
#include "EngineRecords.h"
#include "plugin/PluginInterface.h"
#include "vex_export.h"

namespace {

// Shared by every context without host_data, so calls and counters from all of them add up here
// while the library stays loaded.
FakeEngineControl g_unscripted;

// Finds the control through which a test scripts this library and reads back what was called.
// host_data is cast without a check, so it must be null or point at a FakeEngineControl. The
// result is never null, which is why callers dereference it directly.
FakeEngineControl* ControlOf(dynamic_context_t* context) {
    return context != nullptr && context->host_data != nullptr
               ? static_cast<FakeEngineControl*>(context->host_data)
               : &g_unscripted;
}

// Widens one argument to the 64 bits in which calls are recorded. A pointer is kept as an address,
// so a test can compare it but learns nothing of what it pointed to. Signed values are
// sign-extended: an int32_t of -1 becomes 0xFFFFFFFFFFFFFFFF, while a uint8_t of 255 stays 255.
template <typename T>
uint64_t Word(T value) {
    // Has to be if constexpr: the discarded branch is not instantiated, and static_cast from a
    // pointer to an integer would not compile.
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<uintptr_t>(value);
    } else {
        return static_cast<uint64_t>(value);
    }
}

// Records a call under its slot, then plays the outcome scripted for that slot: an exception if
// throws asks for one, otherwise codes[slot]. The engine methods below call it before most of
// their own work, so a scripted exception also skips whatever they would do afterwards, such as
// filling outputs or destroying objects. slot indexes throws and codes unchecked, so both must
// reach the highest slot used here, 82.
template <typename... A>
int Answer(dynamic_context_t* context, int32_t slot, A... args) {
    FakeEngineControl* control = ControlOf(context);
    // Once the record is full, further calls are still answered but leave no trace, and call_count
    // stays at kFakeEngineMaxCalls.
    if (control->call_count < kFakeEngineMaxCalls) {
        FakeEngineCall& call = control->calls[control->call_count++];
        call.slot = slot;
        call.argc = sizeof...(A);
        // A comma fold runs left to right, so args[0] is the method's first parameter. args needs
        // room for the longest lists passed here, the ten arguments of Check and LemmatizeText.
        uint32_t i = 0;
        ((call.args[i++] = Word(args)), ...);
    }
    // Comes after the recording, so a call that throws still shows up in the control.
    if (control->throws[slot] == kFakeThrowStd) {
        throw std::runtime_error("fake engine failure");
    }
    // The exception carries the same codes[slot] that would otherwise be returned, so one scripted
    // number serves both ways of failing.
    if (control->throws[slot] == kFakeThrowVex) {
        throw VEXErrorException(control->codes[slot]);
    }
    return control->codes[slot];
}

// Counts per control, not per object: setting the level on the engine and on one of its sessions
// adds two, and last_log_level keeps only the later value.
void CountLogLevel(dynamic_context_t* context, int level) {
    ++ControlOf(context)->set_log_level_calls;
    ControlOf(context)->last_log_level = level;
}

// A database, session or list as the engine hands it out.
class FakeObject : public AbstractInterfaceImpl {
public:
    using AbstractInterfaceImpl::AbstractInterfaceImpl;
    void SetLogLevel(int level) override { CountLogLevel(GetContext(), level); }
};

// Builds an object in memory from the given allocator and counts it in live_objects once that
// memory is there; without memory it returns null and counts nothing. DeleteObject is the
// counterpart and relies on the allocator and context the object reports, so both must outlive it.
FakeObject* NewObject(const VEXAllocator* allocator, dynamic_context_t* context) {
    void* memory = VEXMalloc(allocator, sizeof(FakeObject));
    if (memory == nullptr) {
        return nullptr;
    }
    ++ControlOf(context)->live_objects;
    return new (memory) FakeObject(allocator, context);
}

// A cell holding a new object of the context, or null without memory.
void** NewCell(const VEXAllocator* allocator, dynamic_context_t* context) {
    // A session or list handle takes two allocations, the cell and the object it points to, which
    // is why it has to go through DeleteCell. A database is the bare object, placed in a cell the
    // caller provides.
    auto** cell = static_cast<void**>(VEXCalloc(allocator, sizeof(void*)));
    if (cell != nullptr) {
        *cell = NewObject(allocator, context);
    }
    return cell;
}

// Destroys the object but not the cell, which it sets to null. DataBaseFree uses it directly, as
// the cell there belongs to the caller. The cell must hold an object, since it is dereferenced
// unchecked.
void DeleteObject(void** cell) {
    auto* object = static_cast<FakeObject*>(*cell);
    // Fetched while the object still exists: the memory has to go back to this allocator after the
    // destructor has run.
    const VEXAllocator* allocator = object->GetAllocator();
    --ControlOf(object->GetContext())->live_objects;
    // The object was made by placement new, so it needs an explicit destructor call and then
    // VEXFree; delete would hand the memory to the wrong heap.
    object->~FakeObject();
    VEXFree(allocator, object);
    *cell = nullptr;
}

void DeleteCell(void** cell) {
    // Has to be read before DeleteObject destroys the object and nulls the cell. NewCell took both
    // blocks from one allocator, so it serves for the cell too.
    const VEXAllocator* allocator = static_cast<FakeObject*>(*cell)->GetAllocator();
    DeleteObject(cell);
    VEXFree(allocator, cell);
}

// The database may be the host's own stand-in object: reached by layout.
__attribute__((no_sanitize("vptr"))) const VEXAllocator* AllocatorOf(void* object) {
    // The vptr sanitizer would compare the object's dynamic type with this library's class and
    // report a host object built from another one. The attribute turns that check off for this
    // function; the host's class must still share the layout GetAllocator reads.
    return static_cast<AbstractInterfaceImpl*>(object)->GetAllocator();
}

// The engine type that InitLibrary registers. Its answers come from the EngineInterface methods
// defined further down; the class adds only the log level counting, and its inherited constructor
// has the allocator and context parameters that Create passes.
class FakeEngine : public EngineInterface {
public:
    using EngineInterface::EngineInterface;
    void SetLogLevel(int level) override { CountLogLevel(GetContext(), level); }
};

class FakeVersioned : public PluginInterface {
public:
    using PluginInterface::PluginInterface;
    void SetLogLevel(int level) override { CountLogLevel(GetContext(), level); }
    uint32_t Major() override { return 6; }
    uint32_t Minor() override { return 1; }
    uint32_t CrFix() override { return 1; }
    uint32_t Build() override { return 27; }
    const char* Text() override { return "6.1.1.27"; }
};

// The factory given to context_register_interface, instantiated once per plug-in type. Lack of
// memory is thrown here, unlike in NewObject, and InitLibrary turns the exception into its 0. What
// it makes is not counted in live_objects.
template <typename T>
PluginInterface* Create(const VEXAllocator* allocator, dynamic_context_t* context) {
    void* memory = VEXMalloc(allocator, sizeof(T));
    if (memory == nullptr) {
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    return new (memory) T(allocator, context);
}

// Appends by hand an interface entry that has an id but no object given to it. The array is
// reallocated with the context's allocator, so context->interfaces must be null or come from that
// allocator. False means memory ran out.
bool AddEmptyEntry(dynamic_context_t* context, uint64_t id) {
    const VEXAllocator* allocator = context->allocator;
    // With interface_count at 2 this asks for room for three pointers, and the new entry then goes
    // to index 2.
    auto** grown = static_cast<InterfaceEntry**>(
        VEXRealloc(allocator, context->interfaces, (context->interface_count + 1) * sizeof(InterfaceEntry*)));
    if (grown == nullptr) {
        return false;
    }
    // Stored at once, because the reallocation may have released the old array. If the entry then
    // cannot be allocated, interface_count is unchanged and the spare slot stays outside the
    // array's counted part.
    context->interfaces = grown;
    auto* entry = static_cast<InterfaceEntry*>(VEXCalloc(allocator, sizeof(InterfaceEntry)));
    if (entry == nullptr) {
        return false;
    }
    // Only the id is filled in; the rest stays as VEXCalloc delivered it.
    entry->interface_id = id;
    grown[context->interface_count++] = entry;
    return true;
}

// Lends the control's own array instead of a copy, so the control must keep it alive while the
// caller uses it. FreeMimeEntities accordingly records the return and releases nothing.
int GiveEntities(const FakeEngineControl* control, ContentEntity*** entities, uint32_t* count) {
    *entities = reinterpret_cast<ContentEntity**>(control->entities);
    *count = control->entity_count;
    return 0;
}

// Lends part records in the same way. It takes the array and its count as arguments because the
// callers choose between part_records and data_url_records.
int GiveParts(void* records, uint32_t n, MimePartRecord** parts, uint32_t* count) {
    *parts = static_cast<MimePartRecord*>(records);
    *count = n;
    return 0;
}

// The fallback for GetResult and SrvGetResult when the control names no record. It starts zeroed
// and is shared by all contexts, so a value written into it would show up in later results.
EngineCheckResult g_result{};
EngineServiceResult* const g_service_result = reinterpret_cast<EngineServiceResult*>(&g_result);

}  // namespace

// In the methods that follow, the number given to Answer is the slot under which a test scripts
// the method and recognises its recorded calls. Each method needs a number of its own; sharing one
// would make two methods fail together and look alike in the record.
EngineInterface::EngineInterface(const VEXAllocator* allocator, dynamic_context_t* context)
    : EngineVersionSource(allocator, context) {}
EngineInterface::~EngineInterface() {}

int EngineInterface::GetPluginsVersion(const char** text) {
    const int code = Answer(GetContext(), 5, text);
    // Written whatever the code is, so a caller sees a text beside an error too. A null text is
    // recorded and then left alone.
    if (text != nullptr) {
        *text = GetContext()->version_text;
    }
    return code;
}

int EngineInterface::SessionCreate(void** database, void* parameters, void** session) {
    const int code = Answer(GetContext(), 6, database, parameters, session);
    // A non-zero session_cell_on_failure hands out a session along with an error code, which the
    // caller then has to destroy. Otherwise a failing call leaves *session untouched. The cell and
    // its object come from the database's allocator, not from the context's.
    if (code == 0 || ControlOf(GetContext())->session_cell_on_failure != 0) {
        *session = NewCell(AllocatorOf(*database), GetContext());
    }
    return code;
}

// A scripted error code does not keep the session alive: the cell goes either way, and only a
// scripted exception leaves it in place.
int EngineInterface::SessionDestroy(void** session) {
    const int code = Answer(GetContext(), 7, session);
    DeleteCell(session);
    return code;
}

// The data is recorded as an address and a size; its bytes are neither read nor copied, so a test
// must keep the buffer if it wants to compare contents later.
int EngineInterface::Check(void* envelope, const void* data, uint32_t size, uint8_t last_part, void** session,
                           void* check_options, void* option_pairs, void* user_lists, void* string_list,
                           const char* check_text) {
    return Answer(GetContext(), 8, envelope, data, size, last_part, session, check_options, option_pairs,
                  user_lists, string_list, check_text);
}

int EngineInterface::CheckNext(const void* data, uint32_t size, uint8_t last_part, void** session) {
    return Answer(GetContext(), 9, data, size, last_part, session);
}

// needed is recorded but not written, so the caller finds there the value it put in. The same
// holds for the outputs of the other methods that merely return Answer.
int EngineInterface::IsCheckNextNeeded(void** session, int32_t* needed) {
    return Answer(GetContext(), 10, session, needed);
}

int EngineInterface::Recheck(void** session, void* check_options, void* option_pairs, void* user_lists,
                             void* string_list, const char* check_text) {
    return Answer(GetContext(), 11, session, check_options, option_pairs, user_lists, string_list,
                  check_text);
}

int EngineInterface::GetResult(void** session, EngineCheckResult** result) {
    const int code = Answer(GetContext(), 12, session, result);
    // The record is delivered with a failing code as well, so *result is non-null whenever the
    // method returns.
    void* scripted = ControlOf(GetContext())->result_record;
    *result = scripted != nullptr ? static_cast<EngineCheckResult*>(scripted) : &g_result;
    return code;
}

int EngineInterface::SrvGetResult(void** session, EngineServiceResult** result) {
    const int code = Answer(GetContext(), 13, session, result);
    // Follows GetResult, but with its own script field, so a test can replace one record and keep
    // the default for the other.
    void* scripted = ControlOf(GetContext())->service_record;
    *result = scripted != nullptr ? static_cast<EngineServiceResult*>(scripted) : g_service_result;
    return code;
}

int EngineInterface::DataBaseCompile(void* parameters, const char* update_folder, const char* rules_folder,
                                     const char* output_folder, const char* base_path, const int32_t* flags,
                                     uint8_t flag) {
    return Answer(GetContext(), 14, parameters, update_folder, rules_folder, output_folder, base_path, flags,
                  flag);
}

// Clearing the output before Answer means that both an error code and a scripted exception leave
// it null. On success the object goes straight into the caller's cell, built with the allocator
// argument and not the engine's own.
int EngineInterface::DataBaseOpen(const VEXAllocator* allocator, const char* path, void** database) {
    *database = nullptr;
    const int code = Answer(GetContext(), 15, allocator, path, database);
    if (code == 0) {
        *database = NewObject(allocator, GetContext());
    }
    return code;
}

// There is no return value, so a code scripted for slot 16 goes unnoticed. A scripted exception
// does have an effect: it leaves the database alive and still counted.
void EngineInterface::DataBaseFree(void** database) {
    Answer(GetContext(), 16, database);
    DeleteObject(database);
}

int EngineInterface::GetDBInfo(void** database, uint64_t* timestamp) {
    return Answer(GetContext(), 17, database, timestamp);
}

int EngineInterface::GetFilterOptions(void** database, DatabaseOptionList* options) {
    return Answer(GetContext(), 18, database, options);
}

int EngineInterface::GetDNSBLCount(void** database, int32_t* count) {
    return Answer(GetContext(), 19, database, count);
}

// The index is recorded without being compared with any count, and zone and weight keep the
// caller's values.
int EngineInterface::GetDNSBL(void** database, uint32_t index, const char** zone, int32_t* weight) {
    return Answer(GetContext(), 20, database, index, zone, weight);
}

int EngineInterface::GetSURBLCount(void** database, int32_t* count) {
    return Answer(GetContext(), 21, database, count);
}

int EngineInterface::GetSURBL(void** database, uint32_t index, const char** zone, int32_t* weight) {
    return Answer(GetContext(), 22, database, index, zone, weight);
}

// The info pointer is written whatever the code, unlike the entity lists below, and is null when
// the control has no mime_record.
int EngineInterface::SrvGetMIMEInfoFromLastCheck(void** session, MimeInfoRecord** info) {
    const int code = Answer(GetContext(), 23, session, info);
    *info = static_cast<MimeInfoRecord*>(ControlOf(GetContext())->mime_record);
    return code;
}

int EngineInterface::SrvGetMIMEInfoFromMIME(void** session, const void* data, uint32_t size,
                                            MimeInfoRecord** info) {
    const int code = Answer(GetContext(), 24, session, data, size, info);
    *info = static_cast<MimeInfoRecord*>(ControlOf(GetContext())->mime_record);
    return code;
}

int EngineInterface::SrvGetPQMChecksumsFromSample(void** session, const void* data, int32_t size,
                                                  const void* body, uint64_t body_size,
                                                  ChecksumRecord** items, uint32_t* count) {
    return Answer(GetContext(), 25, session, data, size, body, body_size, items, count);
}

int EngineInterface::SrvSendPQMChecksums(void** session, const ChecksumRecord* items, uint32_t count,
                                         int32_t timeout_seconds, int32_t kind, uint16_t* value) {
    return Answer(GetContext(), 26, session, items, count, timeout_seconds, kind, value);
}

// The outputs are filled only when the scripted code is 0; on an error the caller's values stay.
int EngineInterface::SrvGetMimeEntitiesFromLastCheck(void** session, ContentEntity*** entities,
                                                     uint32_t* count) {
    const int code = Answer(GetContext(), 27, session, entities, count);
    return code == 0 ? GiveEntities(ControlOf(GetContext()), entities, count) : code;
}

int EngineInterface::SrvGetMimeEntitiesFromMIME(void** session, const void* data, uint32_t size,
                                                ContentEntity*** entities, uint32_t* count) {
    const int code = Answer(GetContext(), 28, session, data, size, entities, count);
    return code == 0 ? GiveEntities(ControlOf(GetContext()), entities, count) : code;
}

int EngineInterface::SrvGetMIMEInfoFromMimeEntity(void** session, ContentEntity* entity,
                                                  MimePartRecord** parts, uint32_t* count) {
    const int code = Answer(GetContext(), 29, session, entity, parts, count);
    const FakeEngineControl* control = ControlOf(GetContext());
    return code == 0 ? GiveParts(control->part_records, control->part_count, parts, count) : code;
}

// Draws on data_url_records with its own count, so a test can give an entity parts but no data
// URLs, or the reverse.
int EngineInterface::SrvGetDataUrlInfoFromMimeEntity(void** session, ContentEntity* entity,
                                                     MimePartRecord** parts, uint32_t* count) {
    const int code = Answer(GetContext(), 30, session, entity, parts, count);
    const FakeEngineControl* control = ControlOf(GetContext());
    return code == 0 ? GiveParts(control->data_url_records, control->data_url_count, parts, count) : code;
}

// Gives out the same part_records as SrvGetMIMEInfoFromMimeEntity; in the record only slot 31
// instead of 29 tells the two apart.
int EngineInterface::SrvGetPqm2InfoFromMimeEntity(void** session, ContentEntity* entity,
                                                  MimePartRecord** parts, uint32_t* count) {
    const int code = Answer(GetContext(), 31, session, entity, parts, count);
    const FakeEngineControl* control = ControlOf(GetContext());
    return code == 0 ? GiveParts(control->part_records, control->part_count, parts, count) : code;
}

int EngineInterface::SrvGetVisibleTextFromMimeEntity(void** session, ContentEntity* entity,
                                                     MimePartRecord* part) {
    const int code = Answer(GetContext(), 32, session, entity, part);
    const FakeEngineControl* control = ControlOf(GetContext());
    // Without a scripted text the caller's record keeps its old fields even on success.
    if (code == 0 && control->visible_text != nullptr) {
        // The cast only fits the field's type. The text still belongs to the control, so whoever
        // holds the part must not free or change it.
        part->visible_text = const_cast<char*>(control->visible_text);
        part->visible_text_length = control->visible_text_length;
    }
    return code;
}

int EngineInterface::SrvGetPartPathFromMimeEntity(void** session, ContentEntity* entity, PartPath* path) {
    const int code = Answer(GetContext(), 33, session, entity, path);
    const FakeEngineControl* control = ControlOf(GetContext());
    if (code == 0) {
        // The records stay the control's property; FreePartPath records the call and releases
        // nothing.
        path->records = static_cast<PartPathRecord*>(control->path_records);
        path->count = control->path_count;
    }
    return code;
}

int EngineInterface::SrvGetMIMEUrlsFromLastCheck(void** session, UrlList* urls) {
    const int code = Answer(GetContext(), 34, session, urls);
    const FakeEngineControl* control = ControlOf(GetContext());
    if (code == 0) {
        // A loan like the entity array, with FreeMIMEUrls as its recorded return.
        urls->urls = control->urls;
        urls->count = control->url_count;
    }
    return code;
}

int EngineInterface::SrvGetPrimaryMimeEntityFromLastCheck(void** session, ContentEntity** entity) {
    const int code = Answer(GetContext(), 35, session, entity);
    if (code == 0) {
        *entity = static_cast<ContentEntity*>(ControlOf(GetContext())->primary_entity);
    }
    return code;
}

int EngineInterface::SrvGetOutQuarantineContextFromLastCheck(void** session, const char** context) {
    const int code = Answer(GetContext(), 36, session, context);
    if (code == 0) {
        *context = ControlOf(GetContext())->quarantine_context;
    }
    return code;
}

// This and the next three methods release no memory, because what they receive was lent by the
// control. Their recorded pointers and counts let a test match each return with its loan, and a
// scripted code can make the return itself fail.
int EngineInterface::FreeMimePartsInfo(const VEXAllocator* allocator, MimePartRecord* parts, uint64_t count) {
    return Answer(GetContext(), 37, allocator, parts, count);
}

int EngineInterface::FreeMimeEntities(void** session, ContentEntity** entities, uint32_t count) {
    return Answer(GetContext(), 38, session, entities, count);
}

int EngineInterface::FreeMIMEUrls(void** session, UrlList* urls) {
    return Answer(GetContext(), 39, session, urls);
}

int EngineInterface::FreePartPath(void** session, PartPath* path) {
    return Answer(GetContext(), 40, session, path);
}

// On success this and the next two methods write one fixed constant into one field and leave the
// rest of the record alone. A test can thus tell a filled record from an untouched one.
int EngineInterface::GetDmarcAuthResult(void** session, DmarcAuthResult* result) {
    const int code = Answer(GetContext(), 41, session, result);
    if (code == 0) {
        result->result = kFakeDmarcResult;
    }
    return code;
}

int EngineInterface::GetSpfAuthResult(void** session, SpfAuthResult* result) {
    const int code = Answer(GetContext(), 42, session, result);
    if (code == 0) {
        result->result = kFakeSpfResult;
    }
    return code;
}

int EngineInterface::GetDkimAuthResults(void** session, DkimAuthResults* results) {
    const int code = Answer(GetContext(), 43, session, results);
    if (code == 0) {
        results->count = kFakeDkimCount;
    }
    return code;
}

// Defines the methods that the four list kinds have in common, with slots counted from first:
// create at first, GetData at +2, SetData at +3, destroy at +4. The gap at +1 belongs to the
// kind's Add method, written out below because the parameters differ. For DNSBL, first is 44, so
// Add has 45 and destroy 48. Create turns any non-zero code into null, as it has no other way to
// report it.
#define FAKE_LIST_OPERATIONS(Kind, first)                                                                \
    void* EngineInterface::Kind##ListCreate(const VEXAllocator* allocator) {                             \
        return Answer(GetContext(), first, allocator) == 0 ? NewCell(allocator, GetContext()) : nullptr; \
    }                                                                                                    \
    int EngineInterface::Kind##GetData(void* list, const void** data, size_t* size) {                    \
        return Answer(GetContext(), first + 2, list, data, size);                                        \
    }                                                                                                    \
    int EngineInterface::Kind##SetData(void* list, const void* data, size_t size) {                      \
        return Answer(GetContext(), first + 3, list, data, size);                                        \
    }                                                                                                    \
    void EngineInterface::Kind##ListDestroy(void* list) {                                                \
        Answer(GetContext(), first + 4, list);                                                           \
        DeleteCell(static_cast<void**>(list));                                                           \
    }
// The kinds follow each other in steps of five, so the last block ends at 63 and the next method
// continues with 64.
FAKE_LIST_OPERATIONS(DNSBL, 44)
FAKE_LIST_OPERATIONS(Phrase, 49)
FAKE_LIST_OPERATIONS(IP, 54)
FAKE_LIST_OPERATIONS(EMail, 59)
#undef FAKE_LIST_OPERATIONS

int EngineInterface::DNSBLListAdd(void* list, const char* zone, uint32_t weight) {
    return Answer(GetContext(), 45, list, zone, weight);
}

int EngineInterface::PhraseListAdd(void* list, const char* phrase, uint32_t weight) {
    return Answer(GetContext(), 50, list, phrase, weight);
}

int EngineInterface::IPListAdd(void* list, const char* address) {
    return Answer(GetContext(), 55, list, address);
}

int EngineInterface::EMailListAdd(void* list, const char* address) {
    return Answer(GetContext(), 60, list, address);
}

int EngineInterface::GetExtractedDomains(void** session, DomainList* domains) {
    return Answer(GetContext(), 64, session, domains);
}

int EngineInterface::GetLuaStatisticsInfo(void** session, EngineText* text) {
    return Answer(GetContext(), 65, session, text);
}

int EngineInterface::CompareIVHSignatures(const IVHSignatureText* first, const IVHSignatureText* second,
                                          int32_t* result) {
    return Answer(GetContext(), 66, first, second, result);
}

int EngineInterface::IVHSignatureEx(const VEXAllocator* allocator, const uint8_t* bytes, uint64_t length,
                                    void** frames, uint64_t* count) {
    return Answer(GetContext(), 67, allocator, bytes, length, frames, count);
}

// The context argument is only recorded; the script is read from the engine's own context. On
// success with a scripted lemma, the caller gets a copy from the allocator it passed and has to
// free it there. With no lemma, or on an error code, normal and length are left alone.
int EngineInterface::LemmatizeText(const VEXAllocator* allocator, dynamic_context_t* context,
                                   const char* text, char** normal, size_t* length, int pairs, int fold,
                                   int utf8, uint32_t lcid, int extra) {
    const int code = Answer(GetContext(), 68, allocator, context, text, normal, length, pairs, fold, utf8, lcid, extra);
    const char* lemma = ControlOf(GetContext())->lemma;
    if (code == 0 && lemma != nullptr) {
        const size_t n = std::strlen(lemma);
        *normal = static_cast<char*>(VEXMalloc(allocator, n + 1));
        if (*normal == nullptr) {
            // A real allocation failure replaces the scripted 0; *normal is null by then and
            // *length has not been written.
            return VEX_ERROR_NO_MEMORY;
        }
        std::memcpy(*normal, lemma, n + 1);
        *length = n;
    }
    return code;
}

int EngineInterface::OpenLocalBase(void** database, const char* path) {
    FakeEngineControl* control = ControlOf(GetContext());
    // Keeps the text itself, as the record holds only an address. It is copied before Answer, so
    // it is there even when the slot throws. strncpy fills the rest with zeros, wiping an earlier
    // path, but never writes the buffer's last byte, which must already be zero for a path that
    // long to be terminated.
    std::strncpy(control->local_base_path, path != nullptr ? path : "", sizeof control->local_base_path - 1);
    return Answer(GetContext(), 69, database, path);
}

int EngineInterface::LocalBaseAddMime(void** database, const void* data, uint32_t size, uint64_t* id) {
    return Answer(GetContext(), 70, database, data, size, id);
}

int EngineInterface::LocalBaseRemoveMime(void** database, uint64_t id) {
    return Answer(GetContext(), 71, database, id);
}

int EngineInterface::LocalBaseSetLimits(void** database, uint64_t count_limit, uint64_t max_age_seconds,
                                        int32_t match_percentage) {
    return Answer(GetContext(), 72, database, count_limit, max_age_seconds, match_percentage);
}

int EngineInterface::UseMassMail(void** session, uint8_t enabled) {
    return Answer(GetContext(), 73, session, enabled);
}

int EngineInterface::SetSpamProbability(void** session, uint8_t probability, const int32_t* rule_ids,
                                        uint32_t count) {
    return Answer(GetContext(), 74, session, probability, rule_ids, count);
}

// The version methods return constants without calling Answer, so they are not recorded and cannot
// be scripted to fail. They have to agree with one another, with FakeVersioned and with the loader
// version exports.
uint32_t EngineInterface::VersionMajor() {
    return 6;
}
uint32_t EngineInterface::VersionMinor() {
    return 1;
}
uint32_t EngineInterface::VersionCrFix() {
    return 1;
}
uint32_t EngineInterface::VersionBuild() {
    return 27;
}
const char* EngineInterface::VersionString() {
    return "6.1.1.27";
}
// Reports that there is no compiler, so the matching destroy has nothing to release.
void* EngineInterface::CreateDaroDCompiler() {
    return nullptr;
}
void EngineInterface::DestroyDaroDCompiler(void*) {}

// The highest slot in use. It does not follow on from 74 because the seven methods in between
// never call Answer.
int EngineInterface::CheckReputation(void** database, const char* text, int32_t type, int32_t* found) {
    return Answer(GetContext(), 82, database, text, type, found);
}

VEX_EXPORT_C int LibraryId() {
    return FAKE_LIBRARY_ID;
}
VEX_EXPORT_C int LoaderVersionMajor() {
    return 6;
}
VEX_EXPORT_C int LoaderVersionMinor() {
    return 1;
}
// Look-alikes of another release, or of a library that predates the export.
#ifndef FAKE_NO_CRFIX
VEX_EXPORT_C int LoaderVersionCrFix() {
#ifdef FAKE_CRFIX
    return FAKE_CRFIX;
#else
    return 1;
#endif
}
#endif

// Returns 1 once everything asked for is registered and 0 on the first failure. The order is
// globals, scripted refusal, empty entry, engine, extras. Nothing is undone on the way out, so
// entries added before a failure remain in the context.
VEX_EXPORT_C int InitLibrary(dynamic_context_t* context, const VEXAllocator* allocator, PluginLocation*,
                             uint32_t) {
    if (!init_library_globals(context, allocator)) {
        return 0;
    }
    const FakeEngineControl* control = ControlOf(context);
    // The refusal comes after the globals have been set up, so a scripted 0 differs from a failure
    // of init_library_globals itself.
    if (control->init_result == 0) {
        return 0;
    }
    try {
        // Uses the engine's own id. Together with omit_engine this yields a context that lists the
        // engine interface without an object supplied for it.
        if (control->empty_engine_entry != 0 && !AddEmptyEntry(context, kEngineInterfaceId)) {
            return 0;
        }
        if (control->omit_engine == 0 &&
            context_register_interface(context, kEngineInterfaceId, FAKE_LIBRARY_ID, Create<FakeEngine>) ==
                0) {
            return 0;
        }
        // Ids count up from the base: a value of 2 registers kFakeExtraInterfaceBase and the id
        // after it, while zero or a negative value registers none.
        for (int32_t i = 0; i < control->extra_interfaces; ++i) {
            if (context_register_interface(context, kFakeExtraInterfaceBase + i, FAKE_LIBRARY_ID,
                                           Create<FakeVersioned>) == 0) {
                return 0;
            }
        }
    } catch (const VEXErrorException&) {
        // Create throws when memory runs out, and the caller expects a plain 0. Other exception
        // types are not caught here.
        return 0;
    }
    return 1;
}
