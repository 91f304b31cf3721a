// A stand-in of the engine loader module: its loader hands out compiler, engine, database and
// real-time objects that record their calls, answer what the test scripted and trace through the
// locator the loader was created with.

#include <atomic>
#include <string>

#include "SessionInterfaces.h"
#include "antispam_engine/loader_view.h"
#include "oxa/rtl/factory.h"
#include "oxa/rtl/trace.h"
#include "testing/fake_loader.h"
#include "vex_export.h"

namespace {

using vex_engine::method_result_t;
using vextest::fake_loader::kOk;
using vextest::fake_loader::SeenCheck;
using vextest::fake_loader::State;

// The state is built on first use and is the one instance that the fakes and VexFakeLoaderState
// share.
State& Script() {
    static State state;
    return state;
}

// Takes the state's mutex itself. The mutex is not recursive, so a caller must not hold it
// already; the same goes for Answer and AddItem.
void Record(const std::string& call) {
    std::lock_guard lock(Script().mutex);
    Script().calls.push_back(call);
}

// Copies one scripted field out under the lock, so the caller works on its own value while a test
// may change the script. Two calls lock separately and may see different states of the script.
template <typename T>
T Answer(T State::*field) {
    std::lock_guard lock(Script().mutex);
    return Script().*field;
}

// Keeps the low byte of each UTF-16 unit, which preserves ASCII paths only. A null pointer gives
// an empty string, so a missing path shows as nothing between the bars of a recorded call.
std::string Narrow(const char16_t* text) {
    std::string out;
    for (; text != nullptr && *text; ++text)
        out += static_cast<char>(*text);
    return out;
}

// Asks the locator for the tracer on each call and stays silent when there is no locator or no
// tracer, so the fakes also work for a caller that passed none.
void Trace(oxa::IServiceLocator* locator, const std::string& text) {
    oxa::RefPtr<oxa::ITracer> tracer;
    if (locator == nullptr || locator->GetInterface(oxa::ITracer::iid, 0, tracer.OutVoid()) < 0 || !tracer)
        return;
    oxa::TraceRecord record(tracer.get(), 700);
    if (record.active())
        oxa::TextFormatStream(record).WriteText(text.data(), text.size());
}

// Reference counting and the live count of every fake object; answers its own ids and 0. No
// virtual destructor: the slots after the interface's own belong to the derived fake.
template <typename Derived, typename I, oxa::iid_t... Ids>
class Counted : public I {
public:
    // The counter is atomic, so objects can come and go on many threads without the state's mutex.
    Counted() { ++Script().live_objects; }
    ~Counted() { --Script().live_objects; }
    uint32_t AddRef() override { return ++references_; }
    uint32_t Release() override {
        const uint32_t left = --references_;
        if (left == 0)
            delete static_cast<Derived*>(this);
        return left;
    }
    oxa::result_t QueryInterface(oxa::iid_t id, void** out) override {
        // Id 0 and each listed id get the same pointer; the fold is true only when the id differs
        // from all of them. On a refusal out is not written and the count stays as it was.
        if (id != 0 && ((id != Ids) && ...))
            return oxa::result::InterfaceNotSupported;
        *out = static_cast<I*>(this);
        AddRef();
        return oxa::result::NoError;
    }

private:
    // Starts at 0, not 1: a new object belongs to nobody until Hand or a RefPtr takes the first
    // reference.
    std::atomic<uint32_t> references_{0};
};

// Raises a fresh object's count from 0 to 1, so the caller receives a reference that it must give
// back with Release.
template <typename T>
T* Hand(T* object) {
    object->AddRef();
    return object;
}

template <oxa::iid_t Id>
using HolderOf = vex_engine::loader::IVexObjectHolder<vex_engine::WrapperInterface<Id>>;

// Hands out the wrapper-typed object as the loader does: the pointer, not an object of the
// placeholder type.
template <oxa::iid_t Id>
class Holder final : public Counted<Holder<Id>, HolderOf<Id>, 0x413c5333> {
public:
    explicit Holder(oxa::IObject* held) : held_(held) {}
    vex_engine::WrapperInterface<Id>* GetObject() override { return AccessObject(); }
    // Only the pointer's type changes, and no reference is added. The caller may use the result as
    // long as the holder, or a reference of its own, keeps the object alive.
    vex_engine::WrapperInterface<Id>* AccessObject() override {
        return reinterpret_cast<vex_engine::WrapperInterface<Id>*>(held_.get());
    }

private:
    oxa::RefPtr<oxa::IObject> held_;
};

// The top bit marks failure: it is the bit that LoadDataBaseEx and CreateEngine550ObjectHolder
// test in a scripted answer, and kOk leaves it clear.
constexpr uint32_t kRefused = 0xA0000001;

// A list keeps the items it was given, for the session to report.
struct ListItems {
    virtual ~ListItems() = default;
    std::vector<std::string> items;
};

// The refusal compares the plain entry, not the shown text, so one scripted name is refused by
// both kinds of list. With "word" and weight 50 the entry is "word" and the stored text "word/50".
// A refused entry is not stored.
method_result_t AddItem(ListItems& list, const char* entry, const std::string& shown) {
    std::lock_guard lock(Script().mutex);
    if (entry == Script().refused_item)
        return kRefused;
    list.items.push_back(shown);
    return kOk;
}

class SimpleList final : public Counted<SimpleList, vex_engine::ISimpleVEXList, 0x6794ad3>, public ListItems {
public:
    method_result_t GetData(oxa::IAllocator*, void**, uint64_t*) override { return kRefused; }
    method_result_t SetData(const void*, uint64_t) override { return kRefused; }
    method_result_t Add(const char* entry) override { return AddItem(*this, entry, entry); }
};

class WeightedList final : public Counted<WeightedList, vex_engine::IWeightBasedVEXList, 0x8072fae0>,
                           public ListItems {
public:
    method_result_t GetData(oxa::IAllocator*, void**, uint64_t*) override { return kRefused; }
    method_result_t SetData(const void*, uint64_t) override { return kRefused; }
    method_result_t Add(const char* entry, uint32_t weight) override {
        return AddItem(*this, entry, std::string(entry) + "/" + std::to_string(weight));
    }
};

// Crosses from the interface to the ListItems base of the same object, which needs a dynamic_cast.
// A null pointer or an object that is no fake list gives an empty vector, so a missing list looks
// the same as an empty one.
std::vector<std::string> ItemsOf(oxa::IObject* list) {
    const auto* items = dynamic_cast<const ListItems*>(list);
    return items ? items->items : std::vector<std::string>{};
}

// Copies all it reports into strings and vectors, so a test can look at the check after the
// caller's buffers are gone. It takes no lock, which lets Check call it before locking.
SeenCheck Record(const vex_engine::CheckEnvelope& envelope, const vex_engine::CheckMessageData& message,
                 const vex_engine::CheckParams& params) {
    SeenCheck seen;
    const vex_engine::CheckOptions& o = params.options;
    // Tests can tell the fields apart only by position: use_profiles is at index 0 and
    // check_timeout at index 26. A field put in the middle shifts all that follow.
    seen.options = {o.use_profiles, o.use_IVH, o.use_content_filtration, o.use_SPF, o.use_DNS, o.use_SURBL,
                    o.use_SURBL_default_list, o.use_DNSBL, o.use_DNSBL_default_list, o.use_lantrel,
                    o.parse_plain_text, o.parse_html, o.parse_pdf, o.parse_msoffice, o.parse_rtf,
                    o.DNS_timeout_in_ms, o.received_headers_limit, o.ips_offset, o.application_id,
                    o.application_version_maj, o.application_version_min, o.application_version_build,
                    static_cast<uint32_t>(o.cloud_transport_type), o.use_cloud_verdict, o.use_cloud_notification,
                    o.cloud_verdict_timeout_in_ms, o.check_timeout};
    for (const auto& pair : params.pairs)
        seen.pairs.emplace_back(pair.id, pair.value);
    // Without a lists record seen.lists stays empty; with one it has eight entries, empty ones for
    // null lists included, so each list keeps its index.
    if (params.lists) {
        const vex_engine::UserLists& l = *params.lists;
        for (oxa::IObject* list : {l.user_dnsbl, l.user_surbl, l.black_ip, l.white_ip, l.black_email, l.white_email,
                                   l.black_phrases, l.white_phrases}) {
            seen.lists.push_back(ItemsOf(list));
        }
    }
    seen.address_length = envelope.family;
    // Sixteen bytes are copied whatever the family says, so for a shorter address the rest of the
    // array is recorded as well.
    seen.address.assign(envelope.address, envelope.address + 16);
    // A null name is written as "(null)" to keep it apart from an empty one.
    seen.client_name = envelope.client_name ? envelope.client_name : "(null)";
    seen.helo_name = envelope.helo_name ? envelope.helo_name : "(null)";
    seen.mail_from = envelope.mail_from ? envelope.mail_from : "(null)";
    for (uint32_t i = 0; i < envelope.recipient_count; ++i)
        seen.recipients.emplace_back(envelope.recipients[i]);
    // Null data and empty data both leave content empty; this flag tells them apart.
    seen.data_null = message.data == nullptr;
    seen.size = message.size;
    seen.flag = message.last_piece;
    if (message.data)
        seen.content.assign(static_cast<const char*>(message.data), message.size);
    return seen;
}

// A session keeps its database alive, as the wrapper's do: a session given back to the wrong
// context keeps an old database among the live ones.
class Session final : public Counted<Session, vex_engine::vex_engine550::IVEXSession, 0xd49aa634, 0xcae4ac73,
                                     0x1918adda, 0xefb03e40> {
public:
    explicit Session(oxa::IObject* database) : database_(database) {
        // live_sessions is a plain int, unlike the atomic object counters, so it changes only
        // under the mutex.
        std::lock_guard lock(Script().mutex);
        ++Script().live_sessions;
    }
    ~Session() {
        // The guard ends with this body, before database_ lets go of its reference. The session
        // count therefore drops first, and a database freed by its last session is destroyed
        // without the lock held.
        std::lock_guard lock(Script().mutex);
        --Script().live_sessions;
    }
    // The overloads with older parameter records refuse; only the Check that takes CheckEnvelope
    // and CheckParams is scripted.
    method_result_t Check(const vex_engine::CheckEnvelopeV1*, const vex_engine::CheckMessageData*,
                          const vex_engine::CheckParamsV1*) override {
        return kRefused;
    }
    method_result_t CheckNext(const vex_engine::CheckMessageData*) override { return kRefused; }
    method_result_t IsCheckNextNeeded(bool*) override { return kRefused; }
    method_result_t Recheck(const vex_engine::CheckParamsV1*) override { return kRefused; }
    // The verdict is read from the script at this call and is not tied to an earlier Check, so a
    // test may set it in between.
    method_result_t GetResult(vex_engine::SessionCheckResult* result) override {
        std::lock_guard lock(Script().mutex);
        result->result = Script().verdict_status;
        result->rate = Script().verdict_rate;
        result->method = Script().verdict_method.c_str();
        // Headers are added after any the result already holds; nothing is cleared first. The URLs
        // of the MIME information are added the same way.
        for (const std::string& header : Script().verdict_headers)
            result->headers.push_back(oxa::string_t(header.c_str()));
        result->quarantine = Script().verdict_quarantine;
        return kOk;
    }
    method_result_t Check(const vex_engine::CheckEnvelopeV1*, const vex_engine::CheckMessageData*,
                          const vex_engine::CheckParamsV2*) override {
        return kRefused;
    }
    method_result_t Recheck(const vex_engine::CheckParamsV2*) override { return kRefused; }
    method_result_t SrvGetResult(vex_engine::SessionServiceResult*) override { return kRefused; }
    method_result_t SrvGetMIMEInfoFromLastCheck(vex_engine::SessionMimeInfo* info) override {
        std::lock_guard lock(Script().mutex);
        for (const std::string& url : Script().urls)
            info->urls.push_back(oxa::string_t(url.c_str()));
        return kOk;
    }
    method_result_t SrvGetMIMEInfoFromMIME(const void*, uint32_t, vex_engine::SessionMimeInfo*) override {
        return kRefused;
    }
    method_result_t SrvTermlikeLemmatizeText(const vex_engine::LemmatizeRequestV1*, uint32_t,
                                             oxa::vector_t<uint8_t>*) override {
        return kRefused;
    }
    // Stores the check first and only then waits, so a test can inspect a check that is still
    // held. Arrivals go to checks, not to calls.
    method_result_t Check(const vex_engine::CheckEnvelope* envelope, const vex_engine::CheckMessageData* message,
                          const vex_engine::CheckParams* params) override {
        SeenCheck seen = Record(*envelope, *message, *params);
        std::unique_lock lock(Script().mutex);
        Script().checks.push_back(std::move(seen));
        ++Script().checks_waiting;
        // Wakes a test that waits for the check to arrive. The same condition variable serves both
        // directions, so every waiter needs its own predicate.
        Script().checks_changed.notify_all();
        // The wait releases the mutex, so further checks can arrive meanwhile: two held threads
        // bring checks_waiting to 2. When hold_checks is false it passes straight through.
        Script().checks_changed.wait(lock, [] { return !Script().hold_checks; });
        --Script().checks_waiting;
        // Read after the wait, so a test can still choose the answer while the check is held.
        return Script().check_result;
    }
    method_result_t Recheck(const vex_engine::CheckParams*) override { return kRefused; }

private:
    oxa::RefPtr<oxa::IObject> database_;
};

class Database final
    : public Counted<Database, vex_engine::vex_engine550::IVEXDataBase, 0xc96f951b, 0x21c93f22, 0x9e3c0aa6> {
public:
    Database() { ++Script().live_contexts; }
    ~Database() { --Script().live_contexts; }
    method_result_t CreateSessionEx(const vex_engine::SessionInitRecord*,
                                    vex_engine::IVEXSession**) override {
        return 0xA0000001;
    }
    method_result_t GetSURBL(int32_t, oxa::string_t*, int32_t*) override { return 0xA0000001; }
    method_result_t GetSURBLCount(int32_t*) override { return 0xA0000001; }
    method_result_t GetDNSBLCount(int32_t*) override { return 0xA0000001; }
    method_result_t GetDNSBL(int32_t, oxa::string_t*, int32_t*) override { return 0xA0000001; }
    method_result_t GetFilterOptions(oxa::vector_t<vex_engine::FilterOption>*) override { return 0xA0000001; }
    method_result_t GetDBInfo(uint64_t* timestamp) override {
        *timestamp = 1400000000;
        return kOk;
    }
    // The allocator is ignored: the list comes from new and is freed by its own Release. Addresses
    // go into plain lists, while DNSBL and phrase lists carry weights.
    method_result_t CreateEMailList(oxa::IAllocator*, vex_engine::ISimpleVEXList** out) override {
        *out = Hand(new SimpleList);
        return kOk;
    }
    method_result_t CreateIPList(oxa::IAllocator*, vex_engine::ISimpleVEXList** out) override {
        *out = Hand(new SimpleList);
        return kOk;
    }
    method_result_t CreateDNSBLList(oxa::IAllocator*, vex_engine::IWeightBasedVEXList** out) override {
        *out = Hand(new WeightedList);
        return kOk;
    }
    method_result_t CreatePhraseList(oxa::IAllocator*, vex_engine::IWeightBasedVEXList** out) override {
        *out = Hand(new WeightedList);
        return kOk;
    }
    method_result_t GetPluginsVersion(oxa::string_t*) override { return 0xA0000001; }
    method_result_t GetVersion(vex_engine::EngineVersionInfo* version) override {
        version->major = 1;
        version->minor = 2;
        version->crfix = 3;
        version->text = "fake";
        return kOk;
    }
    method_result_t GetLocalBase(const char16_t*, oxa::IObject**) override { return 0xA0000001; }
    method_result_t CreateSessionEx(const vex_engine::SessionInitRecord*,
                                    vex_engine::vex_engine531::IVEXSession**) override {
        return 0xA0000001;
    }
    // The init record is ignored and no call is recorded; a new session shows only in
    // live_sessions and live_objects.
    method_result_t CreateSessionEx(const vex_engine::SessionInitRecord*,
                                    vex_engine::vex_engine550::IVEXSession** out) override {
        *out = Hand(new Session(this));
        return kOk;
    }
};

class Engine final
    : public Counted<Engine, vex_engine::vex_engine550::IVEXEngine, 0xedfdef0b, 0x9205c099, 0xa945532b> {
public:
    explicit Engine(oxa::IServiceLocator* locator) : locator_(locator) {}
    method_result_t Init(const char16_t* service_dir) override {
        Record("Engine.Init " + Narrow(service_dir));
        return kOk;
    }
    method_result_t LoadDataBaseEx(oxa::IAllocator*, const vex_engine::DataBaseLoadPaths*,
                                   vex_engine::IVEXDataBase**) override {
        return 0xA0000001;
    }
    method_result_t GetDBFileInfo(const char16_t*, uint64_t*) override { return 0xA0000001; }
    method_result_t SetLogLevel(uint32_t level) override {
        Record("Engine.SetLogLevel " + std::to_string(level));
        return kOk;
    }
    method_result_t LoadDataBaseEx(oxa::IAllocator*, const vex_engine::DataBaseLoadPaths*,
                                   vex_engine::vex_engine531::IVEXDataBase**) override {
        return 0xA0000001;
    }
    method_result_t LoadDataBaseEx(oxa::IAllocator*, const vex_engine::DataBaseLoadPaths* paths,
                                   vex_engine::vex_engine550::IVEXDataBase** out) override {
        // The call is recorded and traced before the script is asked, so a load that fails is
        // visible too.
        Record("LoadDataBaseEx " + Narrow(paths->base_path));
        Trace(locator_.get(), "fake engine: loading base");
        const uint32_t rc = Answer(&State::load_result);
        // Only the top bit decides. A script of 0xA0000001 is returned as it is and out stays
        // unwritten, while 0x20000001 creates the database and the method returns kOk.
        if (rc & 0x80000000u)
            return rc;
        *out = Hand(new Database);
        return kOk;
    }

private:
    oxa::RefPtr<oxa::IServiceLocator> locator_;
};

class Compiler final : public Counted<Compiler, vex_engine::IVEXEngineCompiler, 0xc96adda8> {
public:
    explicit Compiler(oxa::IServiceLocator* locator) : locator_(locator) {}
    method_result_t Init(const char16_t* service_dir) override {
        Record("Compiler.Init " + Narrow(service_dir));
        return kOk;
    }
    // Compiles nothing: it writes the arguments as one line and returns the scripted answer
    // unchanged. Callbacks are only noted as present and are not called, so no progress reaches
    // the caller. Paths and flags must not be null.
    method_result_t CompileDataBase(const vex_engine::CompileCallbacks* callbacks,
                                    const vex_engine::CompilePaths* p,
                                    const vex_engine::CompileFlags* flags) override {
        Record(std::string("CompileDataBase ") + (callbacks ? "callbacks " : "") + Narrow(p->update_dir) +
               "|" + Narrow(p->rules_dir) + "|" + Narrow(p->working_dir) + "|" + Narrow(p->base_path) + "|" +
               Narrow(p->library_dir) + " " + std::to_string(flags->flag1) + "," +
               std::to_string(flags->flag2));
        Trace(locator_.get(), "fake compiler: compiling");
        return Answer(&State::compile_result);
    }
    method_result_t SetLogLevel(uint32_t level) override {
        Record("Compiler.SetLogLevel " + std::to_string(level));
        return kOk;
    }

private:
    oxa::RefPtr<oxa::IServiceLocator> locator_;
};

class Lantrel final
    : public Counted<Lantrel, vex_engine::vex_engine554::IVEXLantrel, 0x96cea61b, 0x6d5d54f9> {
public:
    method_result_t Start(const vex_engine::LantrelStartParams& params,
                          const vex_engine::LantrelHostServices*) override {
        Record("Lantrel.Start " + Narrow(params.base_path.c_str()));
        return Answer(&State::lantrel_start_result);
    }
    method_result_t Stop() override {
        Record("Lantrel.Stop");
        return kOk;
    }
    // The answer byte and the return code are scripted separately, and the byte is written even
    // when the code is a failure.
    method_result_t NeedRestart(uint8_t* answer) override {
        Record("Lantrel.NeedRestart");
        *answer = Answer(&State::need_restart);
        return Answer(&State::need_restart_result);
    }
    method_result_t SetLogLevel(uint32_t level) override {
        Record("Lantrel.SetLogLevel " + std::to_string(level));
        return kOk;
    }
};

using vex_engine::loader::BaseLocation;
using vex_engine::loader::UpdateLocation;

class Loader final : public Counted<Loader, vex_engine::loader::IVexLoaderV2, 0xffb5ac15> {
public:
    explicit Loader(oxa::IServiceLocator* locator) : locator_(locator) {}
    oxa::result_t SetTraceLevel(int32_t) override { return kOk; }
    // Holders are given out for the compiler, the 550 engine and the 554 Lantrel; the other kinds
    // refuse without recording a call.
    oxa::result_t CreateEngineObjectHolder(const BaseLocation&, HolderOf<0xedfdef0b>**) override {
        return Refused();
    }
    oxa::result_t CreateVexEngineObjectHolderEx(const UpdateLocation& update,
                                                HolderOf<0xc96adda8>** out) override {
        Record("CreateVexEngineObjectHolderEx " + Narrow(update.updDir) + "|" + Narrow(update.tempDir));
        *out = Hand(new Holder<0xc96adda8>(oxa::RefPtr<oxa::IObject>(new Compiler(locator_.get())).get()));
        return kOk;
    }
    oxa::result_t CreateQuarantineObjectHolder(const BaseLocation&, HolderOf<0x6b4f6566>**) override {
        return Refused();
    }
    oxa::result_t CreateLantrelObjectHolder(const BaseLocation&, HolderOf<0x96cea61b>**) override {
        return Refused();
    }
    oxa::result_t CreateEngine531ObjectHolder(const BaseLocation&, HolderOf<0x9205c099>**) override {
        return Refused();
    }
    oxa::result_t CreateEngine550ObjectHolder(const BaseLocation& base, HolderOf<0xa945532b>** out) override {
        // Tests find this call under the text CreateEngineHolder531, followed by the base path.
        Record("CreateEngineHolder531 " + Narrow(base.basePath));
        const uint32_t rc = Answer(&State::engine_holder_result);
        if (rc & 0x80000000u)
            return static_cast<oxa::result_t>(rc);
        *out = Hand(new Holder<0xa945532b>(oxa::RefPtr<oxa::IObject>(new Engine(locator_.get())).get()));
        return kOk;
    }
    // Has no scripted failure: a test makes Lantrel fail through the results of Start or
    // NeedRestart. Lantrel gets no locator and so does not trace.
    oxa::result_t CreateLantrel554ObjectHolder(const BaseLocation& base,
                                               HolderOf<0x6d5d54f9>** out) override {
        Record("CreateLantrelHolder554 " + Narrow(base.basePath));
        *out = Hand(new Holder<0x6d5d54f9>(oxa::RefPtr<oxa::IObject>(new Lantrel).get()));
        return kOk;
    }

private:
    // The same value as kRefused, cast to the result type that the loader's methods return.
    static oxa::result_t Refused() { return static_cast<oxa::result_t>(0xA0000001); }
    oxa::RefPtr<oxa::IServiceLocator> locator_;
};

class LoaderFactory final : public Counted<LoaderFactory, oxa::IObjectFactory, oxa::IObjectFactory::iid> {
public:
    oxa::result_t CreateInstance(oxa::IServiceLocator* locator, oxa::iid_t id, void** out) override {
        // Takes the loader's id alone; id 0, which QueryInterface accepts, is refused here. The
        // locator given to this call is the one that the loader passes on to compiler and engine
        // for tracing.
        if (id != 0xffb5ac15)
            return oxa::result::InterfaceNotSupported;
        *out = Hand(new Loader(locator));
        return oxa::result::NoError;
    }
};

}  // namespace

// Clears out before checking the class, so an unknown class leaves a null pointer. Success is 0
// here, not kOk, and the caller owns one reference on the factory.
VEX_EXPORT_C uint32_t oxaGetObjectFactory(oxa::IServiceLocator*, oxa::clsid_t clsid,
                                          oxa::IObjectFactory** out) {
    *out = nullptr;
    if (clsid != 0x15824474)
        return 0x80000043;
    *out = Hand(new LoaderFactory);
    return 0;
}

// The pointer belongs to the module and is good only while it stays loaded. A test must hold
// State::mutex when it touches fields that are not atomic, as the fakes may be running on other
// threads.
VEX_EXPORT_C State* VexFakeLoaderState() {
    return &Script();
}
