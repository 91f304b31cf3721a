// wrapper-check: checks message files as the SDK will, through the loader module only: the loader
// makes the engine object, which opens the base and makes a scan session; each file is checked by
// the session's version-550 Check and read back by GetResult. It takes vex-check's arguments and
// prints its lines, so that the two can be compared line for line. With --session-record the
// session is made with an allocator and a notification sink of the host's.

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "MimeInfoInterfaces.h"
#include "ParsedEntityInterfaces.h"
#include "SessionInterfaces.h"
#include "check_driver.h"
#include "host_services.h"
#include "loader_road.h"

namespace {

namespace fs = std::filesystem;
// The engine's Init, Check, GetResult and GetParsedMimeInfo report success with this value,
// whereas the calls that hand out an object, such as LoadDataBaseEx and CreateSessionEx, are
// compared with 0 below. A call tested against the wrong one of the two would turn success into
// failure.
constexpr uint32_t kOk = 0x20000000;

// The host's notification sink accepts whatever it is told and answers 0. A session gets it only
// through the init record, so a run without --session-record never passes it on.
struct Sink : vextools::HostService<oxa::IObject> {
    virtual oxa::result_t Notify(const void*, uint32_t) { return 0; }
};

// The wrapper's check options for what vex-check gives the engine.
vex_engine::CheckOptions HostOptions(const vexcheck::Options& given) {
    // The options pass through vexcheck::CheckOptions first, so a change to the shared defaults
    // reaches this driver too. The copy goes field by field because the wrapper's record is a
    // separate type; a new engine option needs its own line here.
    const EngineCheckOptions engine = vexcheck::CheckOptions(given);
    vex_engine::CheckOptions options{};
    options.use_profiles = engine.use_profiles;
    options.use_IVH = engine.use_IVH;
    options.use_content_filtration = engine.use_content_filtration;
    options.use_SPF = engine.use_SPF;
    options.use_DNS = engine.use_DNS;
    options.use_SURBL = engine.use_SURBL;
    options.use_SURBL_default_list = engine.use_SURBL_default_list;
    options.use_DNSBL = engine.use_DNSBL;
    options.use_DNSBL_default_list = engine.use_DNSBL_default_list;
    options.use_lantrel = engine.use_lantrel;
    options.parse_plain_text = engine.parse_plain_text;
    options.parse_html = engine.parse_html;
    options.parse_pdf = engine.parse_pdf;
    options.parse_msoffice = engine.parse_msoffice;
    options.parse_rtf = engine.parse_rtf;
    options.check_timeout = engine.check_timeout;
    // vex-check leaves the engine's mass-mail verdict off, as a new session has it.
    options.mass_mail_off = 1;
    return options;
}

// False for a client address that is neither IPv4 nor IPv6.
bool HostEnvelope(const vexcheck::Options& given, vex_engine::CheckEnvelope* envelope,
                  std::vector<const char*>* recipients) {
    // The envelope borrows its texts: helo_name and mail_from point into the given options, and
    // the recipient array is the caller's vector. Both must stay unchanged until the check is
    // over.
    VEXEnvelope engine{};
    if (!vexcheck::SetEnvelope(given, &engine, recipients))
        return false;
    *envelope = vex_engine::CheckEnvelope{};
    // Without a client address the family, mask and address all stay zero from the initialisation
    // above.
    if (!given.client.empty()) {
        const uint8_t* v4 = reinterpret_cast<const uint8_t*>(&engine.client_address);
        // SetEnvelope has already refused anything that is not an address, so text that fails to
        // parse as IPv4 here must be IPv6. Its 16 bytes are then copied over and the mask stays 0.
        if (inet_pton(AF_INET, given.client.c_str(), envelope->address) == 1) {
            envelope->family = vex_engine::kAddressV4;
            envelope->mask = v4[4];
        } else {
            envelope->family = vex_engine::kAddressV6;
            memcpy(envelope->address, engine.client_address_v6.p, 16);
        }
    }
    envelope->helo_name = engine.helo_name;
    envelope->mail_from = engine.mail_from;
    envelope->recipients = recipients->empty() ? nullptr : recipients->data();
    envelope->recipient_count = engine.recipients_count;
    return true;
}

// Owns the whole chain from loader to session for one run. Start must return 0 before CheckFile is
// called, because CheckFile uses session_ without testing it; one session then serves all the
// files in turn.
class Host {
public:
    Host(const vexcheck::Options& options, bool with_record) : options_(options), with_record_(with_record) {}

    // The order runs from the innermost object outwards: session, database, engine, then the
    // loader. Left to the member destructors, the three references would be dropped only after
    // CloseLoader had run.
    ~Host() {
        session_.Reset();
        database_.Reset();
        engine550_.Reset();
        CloseLoader(&road_);
        // service_ is empty when Start stopped before making the folder. Otherwise it ends in
        // /service, and removing its parent takes the whole mkdtemp folder with it.
        if (!service_.empty())
            fs::remove_all(fs::path(service_).parent_path());
    }

    // 0, else the reason is printed.
    int Start() {
        const std::string folder = options_.libs.empty() ? "." : options_.libs;
        // The code-page library keeps blocks in its globals that would read as leaked once it unloads.
        dlopen((folder + "/transcode-6-1-1-27").c_str(), RTLD_NOW | RTLD_NODELETE);
        // OpenLoader reports through text, empty on success, while the calls after it report
        // through codes. Each failure leaves Start at once, and the destructor clears up whatever
        // was reached.
        const std::string fault = OpenLoader(folder, &locator_, &road_);
        if (!fault.empty())
            return Fail("%s", fault.c_str());
        const std::u16string base = fs::path(options_.base).u16string();
        const oxa::result_t rc = CreateEngine(&road_, base);
        if (rc != static_cast<oxa::result_t>(kOk))
            return Fail("can't create the engine object: 0x%x", static_cast<unsigned>(rc));
        if (oxa::Query(road_.engine, engine550_) != 0)
            return Fail("%s", "the engine object has no version-550 interface");
        engine550_->SetLogLevel(options_.verbose ? 5 : 2);

        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char folder_template[] = "/tmp/wrapper-check.XXXXXX";
        if (mkdtemp(folder_template) == nullptr)
            return Fail("%s", "no temporary folder");
        // Set only once the folder exists, since the destructor takes a non-empty service_ as
        // something to delete.
        service_ = std::string(folder_template) + "/service";
        fs::create_directories(service_);
        uint32_t code = engine550_->Init(fs::path(service_).u16string().c_str());
        if (code != kOk)
            return Fail("Init: 0x%x", code);
        // The record holds a bare pointer into base, which therefore has to live until
        // LoadDataBaseEx returns.
        vex_engine::DataBaseLoadPaths paths{base.c_str(), nullptr};
        code = engine550_->LoadDataBaseEx(nullptr, &paths, database_.Out());
        if (code != 0)
            return Fail("can't open base %s: 0x%x", options_.base.c_str(), code);
        // The record itself is a local, but the allocator and sink it points to are members, so
        // they are still there for as long as the session exists.
        const vex_engine::SessionInitRecord record{&allocator_, &sink_};
        code = database_->CreateSessionEx(with_record_ ? &record : nullptr, session_.Out());
        if (code != 0)
            return Fail("can't create a session: 0x%x", code);
        return 0;
    }

    // 0 when the file was checked.
    int CheckFile(const std::string& path) {
        // Faults are printed on standard output in the same "path: error ..." form as vex-check,
        // because those lines are part of what is compared.
        std::string message;
        const std::string fault = vexcheck::ReadFile(path, &message);
        if (!fault.empty()) {
            printf("%s: error %s\n", path.c_str(), fault.c_str());
            return -1;
        }
        vex_engine::CheckEnvelope envelope{};
        std::vector<const char*> recipients;
        if (!HostEnvelope(options_, &envelope, &recipients)) {
            printf("%s: error (bad client address %s)\n", path.c_str(), options_.client.c_str());
            return -1;
        }
        vex_engine::CheckParams params{};
        params.options = HostOptions(options_);
        // The narrowing of the size loses nothing: ReadFile refuses a message of more than
        // UINT32_MAX bytes.
        const vex_engine::CheckMessageData data{message.empty() ? "" : message.data(),
                                                static_cast<uint32_t>(message.size()), 1};
        uint32_t rc = session_->Check(&envelope, &data, &params);
        vex_engine::SessionCheckResult result;
        // GetResult is asked only after a successful Check, and its code replaces rc, so the
        // branch below deals with a failure of either call.
        if (rc == kOk)
            rc = session_->GetResult(&result);
        // The mask compares the upper 24 bits, leaving the low byte as the engine's code. For
        // example 0xA0000005 prints as "error 5", while 0xA0000105 does not match and is printed
        // whole in hexadecimal.
        if (rc != kOk) {
            // An engine code is printed as vex-check prints it.
            if ((rc & 0xFFFFFF00u) == 0xA0000000u)
                printf("%s: error %u\n", path.c_str(), rc & 0xFFu);
            else
                printf("%s: error 0x%x\n", path.c_str(), rc);
            return -1;
        }
        vexcheck::PrintVerdict(path, result.result, result.rate, result.method.c_str());
        for (const oxa::string_t& header : result.headers)
            vexcheck::PrintHeader(header.c_str());
        if (options_.mime)
            return PrintMime(path);
        return 0;
    }

private:
    // vex-check's part lines, from the session's MIME information object; an iterator over the
    // parsed entities must give as many entities as the object has parts.
    int PrintMime(const std::string& path) {
        oxa::IObject* object = nullptr;
        // The session is held by its version-550 interface. The cast is not tested at run time, so
        // it depends on the session object really being of the 610 interface.
        auto* session = static_cast<vex_engine::vex_engine610::IVEXSession*>(session_.get());
        const uint32_t rc = session->GetMimeInfoFromLastCheck(&object);
        if (rc != 0) {
            printf("    error 0x%x\n", rc);
            return -1;
        }
        // Once the holder has the object, the returns below need no release of their own, unlike
        // the iterator and entities in WalkEntities.
        oxa::RefPtr<vex_engine::vex_engine610::IVEXMimeInfo> info;
        info = oxa::RefPtr<vex_engine::vex_engine610::IVEXMimeInfo>::Adopt(
            static_cast<vex_engine::vex_engine610::IVEXMimeInfo*>(object));
        int32_t count = 0;
        info->GetPartsCount(&count);
        for (int32_t i = 0; i < count; ++i) {
            // Declared inside the loop so that each part starts with an empty path and body, with
            // nothing left from the part before.
            oxa::vector_t<vex_engine::PartPathItem> steps;
            oxa::vector_t<uint8_t> body;
            info->GetPartPath(static_cast<uint32_t>(i), &steps);
            info->GetPartBodyWTE(static_cast<uint32_t>(i), &body);
            std::string index;
            // The positions are joined by dots, with none before the first: steps 1, 2 and 3 give
            // "1.2.3".
            for (const vex_engine::PartPathItem& step : steps)
                index += (index.empty() ? "" : ".") + std::to_string(step.position);
            // The last step of the path describes the part itself. A missing path, an absent
            // content type and, in the print below, an empty one all come out as "-", which keeps
            // three fields on the line.
            const char* type = steps.empty() || !steps[steps.size() - 1].content_type.present
                                   ? "-"
                                   : steps[steps.size() - 1].content_type.text.c_str();
            printf("    %s %s %llu\n", index.c_str(), *type != 0 ? type : "-",
                   static_cast<unsigned long long>(body.size()));
        }
        // The -1 of a failed walk differs from any real number of parts, so it counts as a
        // mismatch too. The message goes to standard error to keep the compared output free of it.
        if (WalkEntities() != count) {
            fprintf(stderr, "%s: the parsed entities differ from the MIME information\n", path.c_str());
            return -1;
        }
        return 0;
    }

    // Returns the number of entities whose MIME information could be read, or -1 when there is no
    // iterator. An entity that fails to give its records is left out of the count and so shows up
    // as a difference in PrintMime.
    int WalkEntities() {
        oxa::IObject* object = nullptr;
        auto* session = static_cast<vex_engine::vex_engine610::IVEXSession*>(session_.get());
        if (session->GetParsedEntitiesIterator(&object) != 0)
            return -1;
        auto* iterator = static_cast<vex_engine::vex_engine558::IParsedEntityIterator*>(object);
        int count = 0;
        vex_engine::vex_engine558::IParsedEntity* entity = nullptr;
        // The walk ends on a non-zero code or on a null entity, whichever comes first. Each entity
        // is released before the next one is fetched into the same pointer.
        while (iterator->GetNext(&entity) == 0 && entity != nullptr) {
            oxa::vector_t<vex_engine::MimePartInfo> records;
            if (entity->GetParsedMimeInfo(&records) == kOk)
                ++count;
            entity->Release();
        }
        iterator->Release();
        return count;
    }

    // Returns 1 so that Start can print and leave in one statement. Ready-made texts are passed
    // through "%s", as a percent sign in them would otherwise be read as a format.
    template <typename... A>
    static int Fail(const char* format, A... args) {
        fprintf(stderr, "wrapper-check: ");
        fprintf(stderr, format, args...);
        fputc('\n', stderr);
        return 1;
    }

    // Only a reference is kept, so the options must outlive the host; main declares them first.
    const vexcheck::Options& options_;
    const bool with_record_;
    vextools::Locator locator_;
    vextools::HeapAllocator allocator_;
    Sink sink_;
    LoaderRoad road_;
    // These three are declared after the allocator, sink and loader state, and from engine to
    // session, so even the implicit destruction order puts the session first.
    oxa::RefPtr<vex_engine::vex_engine550::IVEXEngine> engine550_;
    oxa::RefPtr<vex_engine::vex_engine550::IVEXDataBase> database_;
    oxa::RefPtr<vex_engine::vex_engine550::IVEXSession> session_;
    std::string service_;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    bool with_record = false;
    for (int i = 0; i < argc; ++i) {
        // The flag is taken out here because ParseArguments would refuse it as unknown. The
        // program name stays at index 0, which ParseArguments skips.
        if (std::string(argv[i]) == "--session-record")
            with_record = true;
        else
            args.push_back(argv[i]);
    }
    vexcheck::Options options;
    const std::string fault = vexcheck::ParseArguments(static_cast<int>(args.size()), args.data(), &options);
    // Help and faulty arguments share this exit, with an empty fault text for help. Status 2 thus
    // means nothing was run, while 1 means that the start or at least one file failed.
    if (!fault.empty() || options.help) {
        fprintf(stderr, "wrapper-check: %s\nusage: wrapper-check [--session-record] <vex-check's arguments>\n",
                fault.c_str());
        return 2;
    }
    Host host(options, with_record);
    if (host.Start() != 0)
        return 1;
    // A file that fails does not stop the ones after it; it only fixes the final status at 1.
    int status = 0;
    for (const std::string& file : options.files) {
        if (host.CheckFile(file) != 0)
            status = 1;
    }
    return status;
}
