/*
 * Keeps a positive and a negative Lantrel base ready for one session and gives access to their
 * filters, IVH bases and rule chunks. RefreshBases asks the proxy for new storages and passes each
 * one to Reload, which accepts it only if CheckVersions finds the engine's exact version in it. A
 * refused storage makes CheckVersions send the engine's version to the proxy through
 * SetConfiguration. The accepted storage and its timestamp stay in reference, which Close does not
 * touch, so the timestamp can be given to the proxy at the next refresh.
 */
#include "LantrelSessionContext.h"

#include "CFLibraryInterface.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "EngineVersion.h"
#include "cloud_records/VersionInfo.h"
#include "dwc/encoding.h"

namespace {

// Returned by RefreshBases when there is no proxy, when the proxy answers 1 or when neither base
// has a storage, and by SetConfiguration when the bytes can't be sent.
constexpr int kLantrelFailure = 31;

}  // namespace

int EncodeLantrelConfiguration(const VEXAllocator* allocator, uint32_t major, uint32_t minor, uint32_t crfix,
                               uint32_t build, TEString<char>* bytes) {
    dwc::ClientInternalItem message(allocator);
    // The alternative is selected before its getter is dereferenced, here and for the item below.
    message.Select(dwc::ClientInternalItem::kConfig);
    dwc::ClientConfigItem& item = message.Get_Config()->EmplaceBack(allocator);
    item.Select(dwc::ClientConfigItem::kEngineVersionWithBuild);
    *item.Get_EngineVersionWithBuild() = dwc::VersionInfoWithBuild(major, minor, crfix, build);
    return message.Encode(dwc::AppendToEStringSink, bytes).status == 0 ? VEX_OK : VEX_ERROR_INTERNAL;
}

// Both interfaces are required, which is why the other methods use the two pointers without a
// test. A throw here also ends the construction of the session context that holds this base.
LantrelSessionContext::lantrel_base_t::lantrel_base_t(dynamic_context_t* context, const VEXAllocator* allocator)
    : AbstractInterfaceImpl(allocator, context) {
    cf_interface = static_cast<CFLibraryInterface*>(context_find_interface(context, kFiltrationInterfaceId));
    ivh_interface = static_cast<IVHLibraryInterface*>(context_find_interface(context, kIVHInterfaceId));
    if (cf_interface == nullptr) {
        vex_log_error("%hs: No cf library", "lantrel_base_t");
        throw VEXErrorException(VEX_ERROR_ENGINE_INIT);
    }
    if (ivh_interface == nullptr) {
        vex_log_error("%hs: No ivh library", "lantrel_base_t");
        throw VEXErrorException(VEX_ERROR_ENGINE_INIT);
    }
}

LantrelSessionContext::lantrel_base_t::~lantrel_base_t() { Close(); }

// May be called repeatedly: the pointers are cleared, so a second call does nothing. That matters
// because the session context closes both bases in its destructor and their own destructors close
// them again.
void LantrelSessionContext::lantrel_base_t::Close() {
    if (filter != nullptr) cf_interface->filter_close(filter);
    if (ivh_base != nullptr) ivh_interface->DestroyBase(ivh_base);
    filter = nullptr;
    ivh_base = nullptr;
}

// Looks at the storage and not at the opened filter, so Close does not change the answer.
bool LantrelSessionContext::lantrel_base_t::HasRules() const {
    return reference.storage != nullptr && fstorage_find_section(reference.storage, kSectionDaroDChunk) != nullptr;
}

int LantrelSessionContext::lantrel_base_t::Reload(const lantrel::OnlineDb& fresh, const VEXAllocator* allocator,
                                                  lantrel::IUpdaterProxy* proxy) {
    // Checked before anything is closed or replaced, so a refused storage leaves the current
    // reference in place.
    const int rc = CheckVersions(fresh.storage, allocator, proxy);
    if (rc != VEX_OK) {
        // Warns once per run of refusals. With the outcomes refused, refused, accepted, refused,
        // the warning appears for the first and the fourth.
        if (!inconsistent) {
            vex_log_warning("%hs: inconsistent lantrel bases. Lantrel check will not be performed for this session. "
                            "Restart lantrel",
                            "Reload");
            inconsistent = true;
        }
        return rc;
    }
    inconsistent = false;
    Close();
    // Replaced before the opening steps, so a failure further down leaves the new storage and
    // timestamp recorded. Whatever was opened by then is released by the next Close.
    reference = fresh;

    const int database = cf_interface->IsFilterDatabase(reference.storage);
    // A storage without a filter database is accepted: filter stays null, as Close left it, and
    // the IVH base is still created. The IVH base, in contrast, is mandatory.
    if (database != 0) {
        filter = cf_interface->filter_open_fs(allocator, context_, reference.storage);
        if (filter == nullptr) {
            vex_log_error("%hs: can't open cf library from lantrel", "Reload");
            return VEX_ERROR_CF;
        }
    } else {
        vex_log_info("%hs: no cflib", "Reload");
    }

    ivh_base = ivh_interface->CreateBase(reference.storage, allocator, 1);
    if (ivh_base == nullptr) {
        vex_log_error("%hs: ivh base creating error", "Reload");
        return VEX_ERROR_IVH;
    }
    if (ivh_base->Load(0, 1) != 0) {
        vex_log_error("%hs: LoadMD5Sections error", "Reload");
        return VEX_ERROR_IVH;
    }
    return VEX_OK;
}

int LantrelSessionContext::lantrel_base_t::CheckVersions(fstorage* storage, const VEXAllocator* allocator,
                                                         lantrel::IUpdaterProxy* proxy) {
    dwc::VersionInfoWithBuild engine;
    dwc::VersionInfoWithBuild base;
    if (storage == nullptr) {
        vex_log_info("%hs: no initialized storage", "CheckVersions");
    } else if (GetVEXEngineVersion(context_, &engine) != 0) {
        vex_log_info("%hs. engine is not initialized correctly", "CheckVersions");
    } else if (ReadEngineVersionFromBase(storage, &base) != 0) {
        vex_log_info("%hs. can't get info from lantrel", "CheckVersions");
    } else if (engine.VersionMajor != base.VersionMajor || engine.VersionMinor != base.VersionMinor ||
               engine.VersionCrFix != base.VersionCrFix || engine.VersionBuild != base.VersionBuild) {
        vex_log_info("%hs: incompatible versions: versionFromContext:%u.%u.%u.%u, versionFromLantrel: %u.%u.%u.%u",
                     "CheckVersions", engine.VersionMajor, engine.VersionMinor, engine.VersionCrFix,
                     engine.VersionBuild, base.VersionMajor, base.VersionMinor, base.VersionCrFix, base.VersionBuild);
    } else {
        return VEX_OK;
    }
    // Reached from each refusing branch, a null storage included. The result is ignored because
    // the storage is refused whether or not the proxy could be told.
    SetConfiguration(allocator, proxy);
    return VEX_ERROR_INVALID_DATA;
}

// Sends nothing unless the engine's version is known and encodes without error. A null proxy is
// reported like a failed send.
int LantrelSessionContext::lantrel_base_t::SetConfiguration(const VEXAllocator* allocator,
                                                            lantrel::IUpdaterProxy* proxy) {
    dwc::VersionInfoWithBuild version;
    if (GetVEXEngineVersion(context_, &version) != 0) return VEX_ERROR_ENGINE_INIT;
    TEString<char> bytes(allocator);
    if (EncodeLantrelConfiguration(allocator, version.VersionMajor, version.VersionMinor, version.VersionCrFix,
                                   version.VersionBuild, &bytes) != VEX_OK) {
        vex_log_error("Lantrel configuration: lantrel configuration serializing failed");
        return VEX_ERROR_INTERNAL;
    }
    // An empty string replaces a null buffer, so the proxy gets a valid pointer in either case.
    const char* data = bytes.Data() != nullptr ? bytes.Data() : "";
    if (proxy == nullptr || proxy->SendBytes(data, static_cast<uint64_t>(bytes.Length())) != 0) {
        vex_log_warning("Lantrel configuration: can't set config to lantrel");
        return kLantrelFailure;
    }
    vex_log_debug("Lantrel configuration: lantrel config has set");
    return VEX_OK;
}

LantrelSessionContext::LantrelSessionContext(dynamic_context_t* context, const VEXAllocator* allocator,
                                             lantrel::IUpdaterProxy* proxy)
    : AbstractInterfaceImpl(allocator, context),
      positive_(context, allocator),
      negative_(context, allocator),
      proxy_(proxy),
      session_allocator_(allocator) {}

// Closes in the reverse order of the members, the same order in which their destructors run
// afterwards.
LantrelSessionContext::~LantrelSessionContext() {
    negative_.Close();
    positive_.Close();
}

int LantrelSessionContext::RefreshBases() {
    positive_.Close();
    negative_.Close();
    if (proxy_ == nullptr) return kLantrelFailure;
    // Each request starts with a null storage and the timestamp already held, which is 0 before
    // the first accepted base. A storage that is still null after the call means that this side is
    // not reloaded.
    lantrel::OnlineDb positive{nullptr, positive_.reference.timestamp};
    lantrel::OnlineDb negative{nullptr, negative_.reference.timestamp};
    switch (proxy_->GetNewOnlineDb(&positive, &negative)) {
        case 1:
            return kLantrelFailure;
        case 2:
            return 34;
        case 3:
            return 35;
        // Takes 0 and any value not listed above as permission to go on; the storages then decide
        // what is reloaded.
        default:
            break;
    }
    if (positive.storage != nullptr) {
        // A failure here returns before the negative base is reloaded, so one refused storage ends
        // the whole refresh.
        if (const int rc = positive_.Reload(positive, session_allocator_, proxy_); rc != VEX_OK) return rc;
    }
    if (negative.storage != nullptr) {
        if (const int rc = negative_.Reload(negative, session_allocator_, proxy_); rc != VEX_OK) return rc;
    }
    // One side with a storage is enough for success, so callers must expect a null filter or IVH
    // base for the other.
    return positive_.reference.storage != nullptr || negative_.reference.storage != nullptr ? VEX_OK
                                                                                             : kLantrelFailure;
}

// Stricter than GetFilter and GetIvhBase, which take any nonzero kind as negative: kind 2 is
// logged here and gives null.
fstorage* LantrelSessionContext::StorageOf(uint32_t kind, const char* operation) const {
    if (kind == kPositive) return positive_.reference.storage;
    if (kind == kNegative) return negative_.reference.storage;
    vex_log_error("%hs. Unsupported lantrel base type:%u", operation, kind);
    return nullptr;
}

bool LantrelSessionContext::HasLuaBuffer(uint32_t kind) {
    fstorage* storage = StorageOf(kind, "HasLuaBuffer");
    return storage != nullptr && fstorage_find_section(storage, kSectionDaroDChunk) != nullptr;
}

// Returns VEX_OK even without a chunk, so the caller has to test data for null. The buffer points
// straight into the section of a storage owned by the proxy; it is not a copy and must not be
// freed.
int LantrelSessionContext::GetLuaBuffer(uint32_t kind, LuaBuffer* buffer) {
    *buffer = LuaBuffer{};
    fstorage* storage = StorageOf(kind, "HasLuaBuffer");
    fstorage_section* section = storage != nullptr ? fstorage_find_section(storage, kSectionDaroDChunk) : nullptr;
    if (section != nullptr) {
        const void* data = fstorage_section_get_data(section);
        if (data != nullptr) {
            buffer->data = static_cast<const char*>(data);
            buffer->length = fstorage_section_get_size(section);
        }
    }
    return VEX_OK;
}

// Without a proxy the output is left unwritten, so the caller must check the result first.
int LantrelSessionContext::GetOfflineDbTimestamp(uint64_t* timestamp) {
    if (proxy_ == nullptr) {
        vex_log_error("Lantrel session context has no proxy specified");
        return VEX_ERROR_ENGINE_INIT;
    }
    *timestamp = proxy_->GetOfflineDbTimestamp();
    return VEX_OK;
}

// The stamps belong to the last storage that passed the version check, and are 0 before there was
// one.
void LantrelSessionContext::GetBaseStamps(uint64_t* positive, uint64_t* negative) const {
    *positive = positive_.reference.timestamp;
    *negative = negative_.reference.timestamp;
}
