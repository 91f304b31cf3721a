/*
 * Copies the results of a session's last check out of the engine, then answers queries from those
 * copies. Init walks the entity list and stores one part per entity, then takes the URLs, the
 * primary entity's position and the quarantine context. A non-zero engine code is thrown, unwinds
 * through the guards that give the engine's lists back, and becomes a result at the boundary. The
 * getters build a full copy and swap it into the caller's object, so they depend on Init having
 * run first.
 */
#include "MimeInfo.h"

#include <cstring>

#include "DIdavo/VEXError.h"
#include "MethodResult.h"
#include "VEXEngineCalls.h"

namespace vex_engine {

namespace {

// Throwing lets Init stop at the first failed call while its guards still run; code 3 leaves the
// boundary as 0xA0000003.
void Require(int code) {
    if (code != 0)
        throw VEXErrorException(code);
}

// Frees what one engine call handed out, whatever happens after it.
template <typename Free>
struct EngineGuard {
    Free free;
    ~EngineGuard() { free(); }
};
// Lets a guard be declared straight from a lambda, without naming the lambda's type.
template <typename Free>
EngineGuard(Free) -> EngineGuard<Free>;

// The text must not be null, because strlen reads it; callers replace null with an empty string
// first.
void AssignText(const char* text, oxa::string_t& target) {
    target.assign(text, std::strlen(text));
}

// Takes an explicit length, so zero bytes inside the data survive. Null or zero length leaves the
// target empty.
void AssignBytes(const char* bytes, uint64_t length, oxa::vector_t<uint8_t>& target) {
    target.clear();
    if (bytes != nullptr && length != 0)
        target.append(reinterpret_cast<const uint8_t*>(bytes), length);
}

// Null leaves `present` at 0, while an empty header text sets it to 1 with empty text, which keeps
// the two cases apart.
void AssignOptional(const char* text, OptionalText& target) {
    if (text == nullptr)
        return;
    AssignText(text, target.text);
    target.present = 1;
}

// A copy built with the caller's storage, swapped in only when whole.
template <typename T>
void ReplaceWithCopy(const oxa::vector_t<T>& from, oxa::vector_t<T>* out) {
    // Uses the caller's allocator because the swap leaves this storage in the caller's vector. If
    // a copy throws, the swap is not reached and the caller's vector is unchanged.
    oxa::vector_t<T> copy(out->allocator());
    copy.reserve(from.size());
    for (const T& item : from)
        copy.push_back(item);
    out->swap(copy);
}

constexpr oxa::result_t kNullOut = oxa::result::InvalidArgument;

}  // namespace

CVEXMimeInfo::CVEXMimeInfo(oxa::IServiceLocator* locator) : ObjectRoot(locator) {}

method_result_t CVEXMimeInfo::Init(void** session) {
    return CatchAllBoundary("Init", [&] {
        ContentEntity** entities = nullptr;
        uint32_t count = 0;
        Require(VEXSrvGetMimeEntitiesFromLastCheck(session, &entities, &count));
        // Lives until the end of the body, as the primary entity is still searched for in this
        // array after the loop.
        EngineGuard entity_guard{[&] {
            if (entities != nullptr)
                FreeMimeEntities(session, entities, count);
        }};
        for (uint32_t i = 0; i < count; ++i) {
            MimePartRecord* records = nullptr;
            uint32_t record_count = 0;
            Require(VEXSrvGetMIMEInfoFromMimeEntity(session, entities[i], &records, &record_count));
            // Runs at the end of each pass, so the record's text and body must be copied into
            // `part` before then.
            EngineGuard record_guard{[&] {
                if (records != nullptr && record_count != 0)
                    FreeMimePartsInfo(session, records, record_count);
            }};
            MimeInfoPart part;
            if (records != nullptr && record_count != 0) {
                // The visible text is delivered through the first record, so this call has to come
                // before the copy that reads it. Further records of the entity are not used here.
                Require(VEXSrvGetVisibleTextFromMimeEntity(session, entities[i], &records[0]));
                AssignBytes(records[0].visible_text, records[0].visible_text_length, part.visible_text);
                AssignBytes(records[0].body, records[0].body_length, part.body);
            }
            PartPath path{};
            Require(VEXSrvGetPartPathFromMimeEntity(session, entities[i], &path));
            // Checks only the pointer, so a path with records but a zero count is still given
            // back.
            EngineGuard path_guard{[&] {
                if (path.records != nullptr)
                    FreePartPath(session, &path);
            }};
            for (uint64_t step = 0; path.records != nullptr && step < path.count; ++step) {
                PartPathItem& item = part.path.emplace_back();
                item.position = static_cast<int32_t>(path.records[step].index);
                AssignOptional(path.records[step].content_type, item.content_type);
                AssignOptional(path.records[step].content_disposition, item.content_disposition);
            }
            // Pushed even for an entity without records, so part i always describes entity i; the
            // primary index below relies on that.
            parts_.push_back(std::move(part));
        }
        UrlList urls{};
        Require(VEXSrvGetMIMEUrlsFromLastCheck(session, &urls));
        EngineGuard url_guard{[&] {
            if (urls.urls != nullptr)
                FreeMIMEUrls(session, &urls);
        }};
        // A null entry becomes an empty string instead of being skipped, which keeps the URLs at
        // the engine's positions.
        for (uint64_t i = 0; urls.urls != nullptr && i < urls.count; ++i)
            AssignText(urls.urls[i] != nullptr ? urls.urls[i] : "", urls_.emplace_back());
        ContentEntity* primary = nullptr;
        Require(VEXSrvGetPrimaryMimeEntityFromLastCheck(session, &primary));
        uint32_t position = 0;
        // Found by comparing pointers: with three entities and the primary one second, the result
        // is 1. If it is not in the list, the loop stops at the count, here 3, one past the last
        // part.
        while (position < count && entities[position] != primary)
            ++position;
        primary_part_index_ = static_cast<int32_t>(position);
        const char* context = nullptr;
        Require(VEXSrvGetOutQuarantineContextFromLastCheck(session, &context));
        AssignText(context != nullptr ? context : "", quarantine_context_);
        return method_result_t{0};
    });
}

oxa::result_t CVEXMimeInfo::GetUrls(oxa::vector_t<oxa::string_t>* urls) {
    if (urls == nullptr)
        return kNullOut;
    // The body returns 0 and not kOk, since 0 is success for the getters.
    return static_cast<oxa::result_t>(CatchAllBoundary("GetUrls", [&] {
        ReplaceWithCopy(urls_, urls);
        return method_result_t{0};
    }));
}

oxa::result_t CVEXMimeInfo::GetPartsCount(int32_t* count) {
    if (count == nullptr)
        return kNullOut;
    *count = static_cast<int32_t>(parts_.size());
    return 0;
}

oxa::result_t CVEXMimeInfo::GetPrimaryPartIndex(int32_t* index) {
    if (index == nullptr)
        return kNullOut;
    *index = primary_part_index_;
    return 0;
}

// The member pointer chooses which list of the part is copied, so the three part getters share one
// null check, one index check and one boundary. A std::out_of_range from at() comes back as
// InvalidIndex.
template <typename T>
oxa::result_t CVEXMimeInfo::CopyPartField(const char* name, uint32_t index, oxa::vector_t<T> MimeInfoPart::*field,
                                          oxa::vector_t<T>* out) const {
    if (out == nullptr)
        return kNullOut;
    return static_cast<oxa::result_t>(CatchAllBoundary(name, [&] {
        ReplaceWithCopy(parts_.at(index).*field, out);
        return method_result_t{0};
    }));
}

oxa::result_t CVEXMimeInfo::GetPartPath(uint32_t index, oxa::vector_t<PartPathItem>* path) {
    return CopyPartField("GetPartPath", index, &MimeInfoPart::path, path);
}

oxa::result_t CVEXMimeInfo::GetPartBodyWTE(uint32_t index, oxa::vector_t<uint8_t>* body) {
    return CopyPartField("GetPartBodyWTE", index, &MimeInfoPart::body, body);
}

oxa::result_t CVEXMimeInfo::GetPartVisibleText(uint32_t index, oxa::vector_t<uint8_t>* text) {
    return CopyPartField("GetPartVisibleText", index, &MimeInfoPart::visible_text, text);
}

oxa::result_t CVEXMimeInfo::GetQuarantineContext(oxa::string_t* context) {
    if (context == nullptr)
        return kNullOut;
    return static_cast<oxa::result_t>(CatchAllBoundary("GetQuarantineContext", [&] {
        // Same scheme as ReplaceWithCopy: built with the caller's allocator, then swapped in once
        // complete.
        oxa::string_t copy(quarantine_context_.c_str(), quarantine_context_.size(), context->allocator());
        context->swap(copy);
        return method_result_t{0};
    }));
}

}  // namespace vex_engine
