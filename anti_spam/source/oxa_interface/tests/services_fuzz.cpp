// Arbitrary message bytes through a session over the dist engine and the default base: the
// parsed entities of the bytes (every entity with its three lists), then a check of the same
// bytes and its MIME information object with every part read back.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "DataBase.h"
#include "MethodResult.h"
#include "MimeInfo.h"
#include "ModuleEntry.h"
#include "ParsedEntities.h"
#include "Session.h"
#include "testing/oxa/loader_creation.h"
#include "testing/oxa/test_host.h"

namespace {

using namespace vex_engine;
namespace fs = std::filesystem;

// One engine, base and session are built on the first input and then serve the whole run. Each
// input is first split into parsed entities and then checked, and the two walkers read every
// result and release the object handed to them. Return codes only steer the flow and no content is
// compared, so a defect shows up as a crash, a hang or a sanitizer report. Inputs above this limit
// of 65536 bytes are skipped.
constexpr size_t kMaxMessage = 64 * 1024;

struct World {
    World() {
        // mkdtemp overwrites the X characters in place, so the name must be a writable array.
        char name[] = "/tmp/vex-services-fuzz-XXXXXX";
        if (mkdtemp(name) == nullptr)
            abort();
        dir = name;
        const fs::path base = dir / "vex-default.base";
        // The tool and the engine both get the path of this copy.
        fs::copy_file(VEX_DEFAULT_BASE, base);
        const std::string dist = VEX_DIST_DIR;
        const std::string command = std::string(VEX_PLUGIN_INFO_TOOL) + " --working-dir " + dist + " --base " +
                                    base.string() + " " + dist + "/engine-6-1-1-27 " + dist + "/transcode-6-1-1-27";
        if (std::system(command.c_str()) != 0)
            abort();
        oxa::RefPtr<oxa::IObject> object =
            vextest::oxa::CreateAsLoader(GetObjectFactory, SetParent, &host.locator, kEngineClassId, nullptr, nullptr);
        // The order matters: the object must exist before it is queried, and the query fills
        // engine before Init is called on it.
        if (!object || oxa::Query(object.get(), engine) != 0 || engine->Init(dir.u16string().c_str()) != kOk)
            abort();
        // paths holds only a pointer into this string, so the string must live until the load call
        // returns.
        const std::u16string path = base.u16string();
        const DataBaseLoadPaths paths{path.c_str(), nullptr};
        if (engine->LoadDataBaseEx(nullptr, &paths, database.Out()) != 0 ||
            database->CreateSessionEx(nullptr, session.Out()) != 0)
            abort();
        // The directory is removed only once the base is loaded and the session created.
        fs::remove_all(dir);
    }

    vextest::oxa::TestHost host;
    fs::path dir;
    oxa::RefPtr<vex_engine590::IVEXEngine> engine;
    oxa::RefPtr<vex_engine590::IVEXDataBase> database;
    oxa::RefPtr<vex_engine550::IVEXSession> session;
};

// Takes over the caller's reference and releases it at the end.
void WalkEntities(oxa::IObject* object) {
    auto* iterator = static_cast<vex_engine558::IParsedEntityIterator*>(object);
    vex_engine558::IParsedEntity* entity = nullptr;
    // The bound stops an iterator that keeps failing from looping forever.
    for (int guard = 0; guard < 10000; ++guard) {
        const method_result_t rc = iterator->GetNext(&entity);
        // Success with a null entity marks the end of the list. An error only means that this
        // entity is skipped.
        if (rc == kOk && entity == nullptr)
            break;
        if (rc != 0)
            continue;
        oxa::vector_t<MimePartInfo> mime;
        oxa::vector_t<MimePartInfo> data_urls;
        oxa::vector_t<ChecksumInfo> checksums;
        entity->GetParsedMimeInfo(&mime);
        entity->GetParsedDataUrlInfo(&data_urls);
        entity->GetPQM2Info(&checksums);
        entity->Release();
    }
    iterator->Release();
}

void ReadMimeInfo(oxa::IObject* object) {
    auto* info = static_cast<vex_engine610::IVEXMimeInfo*>(object);
    int32_t count = 0;
    info->GetPartsCount(&count);
    // Runs one step past the last part on purpose: with 3 parts the indexes are 0 to 3, so the
    // out-of-range path is exercised for each input.
    for (int32_t i = 0; i <= count; ++i) {
        oxa::vector_t<PartPathItem> path;
        oxa::vector_t<uint8_t> bytes;
        info->GetPartPath(static_cast<uint32_t>(i), &path);
        info->GetPartBodyWTE(static_cast<uint32_t>(i), &bytes);
        info->GetPartVisibleText(static_cast<uint32_t>(i), &bytes);
    }
    oxa::vector_t<oxa::string_t> urls;
    oxa::string_t context;
    info->GetUrls(&urls);
    info->GetQuarantineContext(&context);
    info->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Created once and never destroyed. Since all inputs share the session, a failure may depend
    // on inputs that came before it.
    static World* world = new World();
    if (size == 0 || size > kMaxMessage)
        return 0;
    auto* session = static_cast<vex_engine610::IVEXSession*>(world->session.get());
    oxa::IObject* out = nullptr;
    if (session->GetParsedEntitiesIterator(data, static_cast<uint32_t>(size), &out) == 0)
        WalkEntities(out);
    const CheckMessageData message{data, static_cast<uint32_t>(size), 1};
    const CheckParams params{};
    // The MIME information describes the last check, so it is requested only when the check
    // succeeded.
    if (session->Check(nullptr, &message, &params) == kOk) {
        out = nullptr;
        if (session->GetMimeInfoFromLastCheck(&out) == 0)
            ReadMimeInfo(out);
    }
    return 0;
}
