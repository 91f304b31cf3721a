// Cloud requests, rule-function calls, attachment names and the sub-context hooks.
#include <lua.hpp>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"
#include "LuaSession.h"
#include "VEXCloudTransportClient.h"
#include "VEXMsgCheckContext.h"
#include "content_interpreter.h"
#include "msg_context_internal.h"
#include "tolua/call.h"
#include "tolua/tolua.h"

using msgctx::kSourcePath;

namespace {

// Connects a message check to the Lua rule functions, the cloud client, the MIME tree and the
// Lantrel bases. Rule calls share one helper that leaves results on the Lua stack for the caller
// to read and pop. Cloud operations that send pass a common gate, then fill, serialise and send in
// that order. The MIME walk gathers names and part sizes into growing arrays, and image and text
// figures are published as message attributes. Most failures are logged where they occur and
// returned as codes.
void LogLine(int line) { vex_log_error_indication(kSourcePath, line); }

// A Lua error that has already been logged.
struct LuaCallFailed {
    int code;
};

}  // namespace

// Rule functions.

int VEXMsgCheckContext::CallRuleFunction(const char* name, int arguments, int results, const char* argument) {
    // On success the results stay on the stack and the caller must pop them; the failure paths
    // remove what they left there. Only one string argument can be passed, so arguments has to be
    // 0 or 1.
    lua_State* L = lua_;
    if (L == nullptr) {
        vex_log_error("LuaFunction: no function with name %hs", name);
        vex_log_error("LuaFunction: failed to call function with name %hs", name);
        return VEX_ERROR_LUA;
    }
    lua_getglobal(L, name);
    if (!lua_isfunction(L, -1)) {
        // lua_getglobal pushes a value even for an undefined name, so it must come off before
        // returning.
        lua_pop(L, 1);
        vex_log_error("LuaFunction: no function with name %hs", name);
        vex_log_error("LuaFunction: failed to call function with name %hs", name);
        return VEX_ERROR_LUA;
    }
    // Reserves room beyond Lua's guaranteed slots: one argument and two results ask for 4. On
    // failure the function pushed above is still there and is popped.
    if (!lua_checkstack(L, arguments + results + 1)) {
        lua_pop(L, 1);
        vex_log_error("LuaFunction: no memory for %d arguments to make function call(%hs)", arguments, name);
        vex_log_error("LuaFunction: failed to call function with name %hs", name);
        return VEX_ERROR_NO_MEMORY;
    }
    if (arguments == 1) lua_pushstring(L, argument);
    const int status = CallLua(L, arguments, results);
    if (status != LUA_OK) {
        // lua_tostring returns null for an error value that is neither string nor number, hence
        // the fallback in the log call. The text must be used before the pop.
        const char* text = lua_tostring(L, -1);
        vex_log_error("LuaFunction: lua_pcall returned %i(%hs)", status, text != nullptr ? text : "");
        lua_pop(L, 1);
        vex_log_error("LuaFunction: failed to call function with name %hs", name);
        return VEX_ERROR_LUA;
    }
    return VEX_OK;
}

namespace {

// Despite its name it leaves the stack alone, and callers pop afterwards. lua_isnumber also
// accepts a string that converts to a number, such as "12".
bool PopNumber(lua_State* L, int index, lua_Number* out) {
    if (!lua_isnumber(L, index)) {
        vex_log_error("LuaFunction: result has wrong type, number expected");
        return false;
    }
    *out = lua_tonumber(L, index);
    return true;
}

}  // namespace

// Whatever goes wrong, including a shortage of stack room, is returned as VEX_ERROR_LUA, and
// *value is then left unchanged.
int VEXMsgCheckContext::GetConfigParameter(const char* name, int* value) {
    int rc = CallRuleFunction("ext_GetConfigParameter", 1, 1, name);
    if (rc == VEX_OK) {
        lua_Number number = 0;
        const bool ok = PopNumber(lua_, -1, &number);
        // The pop happens whether or not the type was right, so a wrong result does not stay on
        // the stack.
        lua_pop(lua_, 1);
        if (ok) {
            // The fraction is cut off, so 3.9 becomes 3.
            if (value != nullptr) *value = static_cast<int>(static_cast<int64_t>(number));
            return VEX_OK;
        }
    }
    vex_log_error("%hs. Something happened while calling lua", "LUA_GetConfigParameter");
    return VEX_ERROR_LUA;
}

// The size argument is ignored, so url must end with a zero byte. The outputs are written only if
// both results are numbers.
int VEXMsgCheckContext::CheckSafeUrl(const char* url, size_t, int64_t* first, int64_t* second) {
    int rc = CallRuleFunction("ext_SafeUrl", 1, 2, url != nullptr ? url : "");
    if (rc == VEX_OK) {
        lua_Number a = 0, b = 0;
        // Lua pushes results in order, so with two of them the first is at -2 and the second at
        // -1.
        const bool ok = PopNumber(lua_, -2, &a) && PopNumber(lua_, -1, &b);
        lua_pop(lua_, 2);
        if (ok) {
            if (first != nullptr) *first = static_cast<int32_t>(static_cast<int64_t>(a));
            if (second != nullptr) *second = static_cast<int32_t>(static_cast<int64_t>(b));
            return VEX_OK;
        }
    }
    vex_log_error("%hs. Something happened while calling lua", "LUA_SafeUrl");
    return VEX_ERROR_LUA;
}

// Runs a small protocol with the rules: reset their iterator, then ask the count and fetch the
// next address for each slot. records needs space for room entries, and unused ones keep their old
// contents, so callers pass a zeroed array.
int VEXMsgCheckContext::GetRouteIps(VEXIPAddress* records, int room) {
    try {
        if (int rc = CallRuleFunction("initPqmIpsIterator", 0, 0, nullptr); rc != VEX_OK) return rc;
        for (int i = 0; i < room; ++i) {
            if (int rc = CallRuleFunction("getIpsForPqmCount", 0, 1, nullptr); rc != VEX_OK) return rc;
            lua_Number count = 0;
            const bool ok = PopNumber(lua_, -1, &count);
            lua_pop(lua_, 1);
            if (!ok) return VEX_ERROR_LUA;
            // With a count of 2 and room for 4, slots 0 and 1 are filled and the loop ends at i =
            // 2. Written as a negation, the test also stops on a NaN count.
            if (!(i < count)) return VEX_OK;
            if (int rc = CallRuleFunction("nextReceivedIpForPqm", 0, 1, nullptr); rc != VEX_OK) return rc;
            // The type is checked before the cast because to_object gives an untyped pointer.
            const auto* address = tolua::is_usertype(lua_, -1, "VEXIPAddress")
                                      ? static_cast<const VEXIPAddress*>(tolua::to_object(lua_, -1))
                                      : nullptr;
            if (address == nullptr) {
                lua_pop(lua_, 1);
                vex_log_error("LuaFunction: result has wrong type, userdata expected");
                return VEX_ERROR_LUA;
            }
            // The address is copied while the userdata is still on the stack; once popped, Lua may
            // collect it.
            records[i] = *address;
            lua_pop(lua_, 1);
        }
        return VEX_OK;
    } catch (const VEXErrorException& e) {
        return e.code;
    } catch (...) {
        return VEX_ERROR_LUA;
    }
}

// If the rules report no addresses, the result is VEX_OK with an all-zero address. On an error
// *out is not written.
int VEXMsgCheckContext::GetFirstRouteIp(VEXIPAddress* out) {
    VEXIPAddress records[4] = {};
    const int rc = GetRouteIps(records, 4);
    if (rc == VEX_OK && out != nullptr) *out = records[0];
    return rc;
}

unsigned VEXMsgCheckContext::FillPqm2Attr() { return static_cast<unsigned>(FillPqm2Attr(&pqm2_attr_)); }

// The record is changed only after the addresses have been read, so a failed Lua call leaves its
// former contents whole.
int VEXMsgCheckContext::FillPqm2Attr(Pqm2Attr* record) {
    if (record == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
    VEXIPAddress records[4] = {};
    if (int rc = GetRouteIps(records, 4); rc != VEX_OK) return rc;
    record->source = 0;
    // Copies the first four bytes of each address into its route slot; slots without an address
    // become zero.
    for (int i = 0; i < 4; ++i) std::memcpy(&record->route[i], &records[i], 4);
    record->probability = static_cast<uint8_t>(spam_probability_);
    // The text is built only when debug output is on, which spares the string work in normal runs.
    if (vex_log_enabled(VEX_LOG_DEBUG)) {
        std::string text = "src_ip=0.0.0.0";
        for (int i = 0; i < 4; ++i) {
            char line[64];
            std::snprintf(line, sizeof line, ", route_ip[%d]= %u.%u.%u.%u", i, records[i].p1, records[i].p2,
                          records[i].p3, records[i].p4);
            text += line;
        }
        // The byte is shown as signed, so a stored 255 appears in the log as -1.
        vex_log_debug("FillPqm2Attr: %hs, prob=%d", text.c_str(), static_cast<int>(static_cast<int8_t>(record->probability)));
    }
    return VEX_OK;
}

// Cloud requests.

bool VEXMsgCheckContext::CloudUsable(const char* operation, bool notification) {
    // Checks what a cloud call needs and logs the first obstacle. A true result guarantees that
    // both cloud_client_ and cloud_transport_ are set, and the callers use them without further
    // tests. The notification argument chooses which of the two settings has to be on.
    const bool in_use = settings_->cloud_transport_type == 1;
    if (cloud_client_ == nullptr && in_use) {
        vex_log_info("%hs: something wrong with cloud", operation);
        return false;
    }
    if (!in_use) {
        vex_log_info("%hs: DWC transport protocol is not in use", operation);
        return false;
    }
    if (cloud_transport_ == nullptr) {
        vex_log_info("%hs: no cloud transport", operation);
        return false;
    }
    if (!notification && settings_->use_cloud_verdict == 0) {
        vex_log_info("%hs: cloud verdict is disabled", operation);
        return false;
    }
    if (notification && settings_->use_cloud_notification == 0) {
        vex_log_info("%hs: cloud notification is disabled", operation);
        return false;
    }
    return true;
}

unsigned VEXMsgCheckContext::CloudSetRequestString(const char* key, const char* value) {
    // Arguments are checked before the gate, so a null one is reported even while the cloud is
    // switched off.
    if (key == nullptr || value == nullptr) {
        vex_log_error("VEXMsgCheckContext::CloudSetRequestString: invalid parameters %hs, %hs",
                      key ? key : "(null)", value ? value : "(null)");
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    if (!CloudUsable("CloudSetRequestString", false)) return VEX_ERROR_CLOUD;
    if (cloud_client_->SetRequestString(key, value) != VEX_OK) {
        vex_log_error("CloudSetRequestString: filling data error");
        return VEX_ERROR_CLOUD;
    }
    return VEX_OK;
}

// Completes at most one exchange: after a success, later calls return VEX_OK without sending. A
// failed attempt leaves request_sent_ false, so the next call starts over from filling the
// request.
unsigned VEXMsgCheckContext::SendToCloud(unsigned timeout_seconds) {
    if (!CloudUsable("SendToCloud", false)) return VEX_ERROR_CLOUD;
    if (request_sent_) return VEX_OK;
    if (int rc = cloud_client_->RequestFill(this); rc != VEX_OK) {
        vex_log_error("SendToCloud: filling data error (%d)", rc);
        return VEX_ERROR_CLOUD;
    }
    if (int rc = cloud_client_->RequestSerialize(); rc != VEX_OK) {
        // An oversized request is treated as nothing to send, not as an error. VEX_OK from here
        // therefore does not prove that an answer has arrived.
        if (rc == VEX_ERROR_CLOUD) {
            vex_log_debug("SendToCloud: request serializing error (too big request). Sending interrupted");
            return VEX_OK;
        }
        vex_log_error("SendToCloud: request serializing error (%d)", rc);
        return VEX_ERROR_CLOUD;
    }
    // Seconds become milliseconds, so 5 gives 5000, and 0 selects the configured limit. Values up
    // to 4294967 fit; beyond that the 32-bit product wraps.
    const uint32_t limit =
        timeout_seconds != 0 ? static_cast<uint32_t>(timeout_seconds) * 1000u : settings_->cloud_verdict_timeout_in_ms;
    if (int rc = cloud_client_->Send(cloud_transport_, limit); rc != VEX_OK) {
        vex_log_error("SendToCloud: sending error (%d)", rc);
        return VEX_ERROR_CLOUD;
    }
    if (int rc = cloud_client_->ResponseDeserialize(); rc != VEX_OK) {
        vex_log_error("SendToCloud: response deserializing error (%d)", rc);
        return VEX_ERROR_CLOUD;
    }
    vex_log_debug("SendToCloud succeeded");
    // Set after the answer has been decoded, since an earlier mark would block a new attempt after
    // a failed send or a broken answer.
    request_sent_ = true;
    return VEX_OK;
}

// The answer goes through a local, so *value changes only on VEX_OK.
unsigned VEXMsgCheckContext::CloudGetAnswer1(int* value) {
    if (!CloudUsable("CloudGetAnswer1", false)) return VEX_ERROR_CLOUD;
    int answer = 0;
    const int rc = cloud_client_->ReadAnswer(&answer);
    if (rc == VEX_OK && value != nullptr) *value = answer;
    return static_cast<unsigned>(rc);
}

// Null can mean a null key, a closed gate or whatever null means to the client; the log tells the
// first two apart.
const char* VEXMsgCheckContext::CloudGetAnswerString(const char* key) {
    if (key == nullptr) {
        vex_log_error("VEXMsgCheckContext::CloudGetAnswerString: key is NULL");
        return nullptr;
    }
    if (!CloudUsable("CloudGetAnswerString", false)) return nullptr;
    return cloud_client_->GetAnswerString(key);
}

unsigned VEXMsgCheckContext::CloudGetPQM2Result() {
    if (!CloudUsable("CloudGetPQM2Result", false)) return VEX_ERROR_CLOUD;
    return static_cast<unsigned>(cloud_client_->GetPQM2Result(this, queries_));
}

// Uses the notification setting instead of the verdict one. No sent mark is kept, so each call
// sends again, and unlike SendToCloud any serialising failure is an error.
unsigned VEXMsgCheckContext::CloudSendNotify(unsigned status, unsigned method, int rate) {
    if (!CloudUsable("CloudSendNotify", true)) return VEX_ERROR_CLOUD;
    if (int rc = cloud_client_->NotifyFill(this, status, method, rate); rc != VEX_OK) {
        vex_log_error("CloudSendNotify: filling data error (%d)", rc);
        return VEX_ERROR_CLOUD;
    }
    if (int rc = cloud_client_->NotifySerialize(); rc != VEX_OK) {
        vex_log_error("CloudSendNotify: notify serializing error (%d)", rc);
        return VEX_ERROR_CLOUD;
    }
    if (int rc = cloud_client_->SendNotify(cloud_transport_); rc != VEX_OK) {
        vex_log_error("CloudSendNotify: sending error (%d)", rc);
        return VEX_ERROR_CLOUD;
    }
    vex_log_debug("CloudSendNotify succeeded");
    return VEX_OK;
}

unsigned VEXMsgCheckContext::CloudSetNotifyString(const char* key, const char* value) {
    if (key == nullptr || value == nullptr) {
        vex_log_error("VEXMsgCheckContext::CloudSetNotifyString: invalid parameters %hs, %hs",
                      key ? key : "(null)", value ? value : "(null)");
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    if (cloud_client_ == nullptr) {
        // With the transport not in use there is nowhere to put the value, and the call succeeds
        // quietly. This function does not go through CloudUsable, so values can be stored even
        // while notifications are disabled.
        if (settings_->cloud_transport_type != 1) return VEX_OK;
        vex_log_error("%hs: something wrong with cloud", "CloudSetNotifyString");
        return VEX_ERROR_CLOUD;
    }
    if (cloud_client_->SetNotifyString(key, value) != VEX_OK) {
        vex_log_error("CloudSetNotifyString: filling data error");
        return VEX_ERROR_CLOUD;
    }
    return VEX_OK;
}

// Attachment names and part sizes, collected once from the MIME tree.

namespace {

// Appends to a plain array owned by the caller, growing it by 16 slots: with 16 of 16 used, the
// seventeenth value raises the capacity to 32. The reference parameters let it update the
// context's fields directly.
int AppendU32(const VEXAllocator* allocator, uint32_t*& items, uint32_t& count, uint32_t& capacity,
              uint32_t value) {
    if (count == capacity) {
        // Refuses to grow when adding 16 would wrap the 32-bit capacity to a small number.
        if (capacity > UINT32_MAX - 16) return VEX_ERROR_NO_MEMORY;
        // The result goes to a separate pointer first, so items and capacity still describe the
        // old array if the resize fails.
        void* block = vex::ResizeArray(allocator, items, static_cast<size_t>(capacity) + 16);
        if (block == nullptr) return VEX_ERROR_NO_MEMORY;
        items = static_cast<uint32_t*>(block);
        capacity += 16;
    }
    items[count++] = value;
    return VEX_OK;
}

}  // namespace

// Appends the text to one shared buffer and records its offset. size has to include the ending
// zero, because GetAttachmentName returns a plain C string with no length.
int VEXMsgCheckContext::AddFilename(const char* text, size_t size) {
    const uint64_t offset = ByteBuffer::Append(&names_, text, size);
    // Offsets are stored in 32 bits, so a name starting beyond that range is refused rather than
    // truncated.
    if (offset == ByteBuffer::kNoOffset || offset > UINT32_MAX) {
        LogLine(1616);
        return VEX_ERROR_NO_MEMORY;
    }
    if (int rc = AppendU32(allocator_, name_offsets_, name_offsets_count_, name_offsets_capacity_,
                           static_cast<uint32_t>(offset));
        rc != VEX_OK) {
        LogLine(1622);
        return rc;
    }
    vex_log_debug("AddFilename: filename was added");
    return VEX_OK;
}

// Adds one named parameter of Content-Disposition or Content-Type. Values with encoded words are
// decoded to UTF-8; others are stored raw. An absent parameter adds nothing and is not an error.
int VEXMsgCheckContext::AddParameter(MimeEntity* entity, bool disposition, const char* name) {
    ParametrizedField* field = disposition ? static_cast<ParametrizedField*>(entity->GetContentDisposition())
                                           : static_cast<ParametrizedField*>(entity->GetContentType());
    DecWordsIterator* words = entity->CreateDecWordsIterator(allocator_);
    // Frees the word iterator on each way out, including exceptions from decoding.
    struct Release {
        const VEXAllocator* allocator;
        DecWordsIterator* words;
        ~Release() { DestroyAndFreeObjects(allocator, words, 1); }
    } release{allocator_, words};
    int32_t length = 0;
    const char* value = field->GetParam(&length, name, words);
    if (value != nullptr && words->Count() > 0) {
        // A holder without ownership: the words live in this frame.
        VEXHeaderDataMime decoded(allocator_, library_context_, value, length,
                                  std::shared_ptr<DecWordsIterator>(std::shared_ptr<void>(), words));
        const char* text = decoded.GetValue(13);
        // A name that can't be decoded is skipped with VEX_OK, so it does not stop the walk over
        // the other parts.
        if (text == nullptr) {
            LogLine(1604);
            vex_log_error("VEXMsgCheckContext::AddFilename,ConvertWords2UTF8: convert failure. Skipping string.");
            return VEX_OK;
        }
        const int rc = AddFilename(text, std::strlen(text) + 1);
        if (rc == VEX_OK) return VEX_OK;
        LogLine(1598);
        vex_log_false_condition(kSourcePath, 1564, "vex_error == VEX_OK");
    }
    // Reached when there are no encoded words, and also when storing the decoded text failed; in
    // that case the raw form gets a try and its result decides the return code.
    if (const char* raw = field->GetParamRaw(name)) {
        if (int rc = AddFilename(raw, std::strlen(raw) + 1); rc != VEX_OK) {
            LogLine(1575);
            return rc;
        }
    }
    return VEX_OK;
}

// Visits the tree with its own stack instead of recursion, so deeply nested mail does not use up
// the call stack. Each part adds one size but between zero and four names, so an index into the
// names does not match one into the sizes.
int VEXMsgCheckContext::WalkMimeTree() {
    MimeEntity* top = interpreter_->GetMimeParser()->GetRootEntity();
    std::vector<MimeEntity*, VexStdAllocator<MimeEntity*>> stack{VexStdAllocator<MimeEntity*>(allocator_)};
    stack.push_back(top);
    // The flag picks the header, true being Content-Disposition, and line is the number logged on
    // failure. A part that carries the same name in both headers adds it twice.
    static constexpr struct {
        bool disposition;
        const char* name;
        int line;
    } kParameters[] = {{false, "name", 1495}, {false, "filename", 1501}, {true, "name", 1507}, {true, "filename", 1513}};
    while (!stack.empty()) {
        MimeEntity* entity = stack.back();
        stack.pop_back();
        // Children and siblings are pushed without a test, so null entries are expected and
        // dropped here.
        if (entity == nullptr) continue;
        if (int rc = AppendU32(allocator_, part_sizes_, part_sizes_count_, part_sizes_capacity_,
                               entity->GetOriginalBodyLength());
            rc != VEX_OK) {
            LogLine(1487);
            LogLine(1540);
            return rc;
        }
        for (const auto& parameter : kParameters) {
            if (int rc = AddParameter(entity, parameter.disposition, parameter.name); rc != VEX_OK) {
                LogLine(parameter.line);
                LogLine(1540);
                return rc;
            }
        }
        // The root takes part in this count like any other node.
        if (entity->ContentType().Code() != 3) ++attachment_count_;
        // The sibling is pushed last and so comes off first. For a root with A and B, where A
        // contains C, the order is root, A, B, C, which also fixes the indexes seen by the
        // getters.
        stack.push_back(entity->FirstChild());
        stack.push_back(entity->NextSibling());
    }
    return VEX_OK;
}

// Needs a parsed message, and GetIPS has to succeed before the walk starts. Names, sizes and the
// count are added to what the context already holds, so a second call would append them again.
int VEXMsgCheckContext::AddMimeData() {
    MimeParser* parser = interpreter_->GetMimeParser();
    if (parser == nullptr) {
        vex_log_error("AddMimeData: No mimeparser");
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    if (parser->GetRootEntity() == nullptr) {
        vex_log_error("AddMimeData: Unable to get main mime part");
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    if (int rc = GetIPS(); rc != VEX_OK) {
        vex_log_error("AddMimeData: GetIPS error (%i)", rc);
        return rc;
    }
    int rc = VEX_OK;
    try {
        rc = WalkMimeTree();
    } catch (const VEXErrorException& e) {
        rc = e.code;
    } catch (...) {
        // Any other exception from the walk, such as a failed growth of its stack, is reported as
        // a memory shortage.
        rc = VEX_ERROR_NO_MEMORY;
    }
    vex_log_debug("AddMimeData: mime data was added");
    vex_log_flood("Msg attribute att_num = %d", attachment_count_);
    // The attribute is set even if the walk stopped early; it then holds the count reached so far,
    // and the error still goes back in rc.
    SetAttributeInt("att_number", attachment_count_);
    return rc;
}

const char* VEXMsgCheckContext::GetAttachmentName(int index) {
    // The sign is tested first, because the cast would turn a negative index into a large unsigned
    // one.
    if (index < 0 || static_cast<uint32_t>(index) >= name_offsets_count_) return nullptr;
    return reinterpret_cast<const char*>(ByteBuffer::DataAt(&names_, name_offsets_[index]));
}

uint32_t VEXMsgCheckContext::GetPartSize(int index) {
    // The out-of-range mark is the largest 32-bit value because 0 is a valid size for an empty
    // part.
    if (index < 0 || static_cast<uint32_t>(index) >= part_sizes_count_) return 0xFFFFFFFFu;
    return part_sizes_[index];
}

// Image statistics.

const char* const VEXMsgCheckContext::kImageStatNames[kImageStatCount] = {
    "jpg_count", "png_count", "gif_count", "most_wide_img_width", "most_wide_img_height",
    "corrupted_image_count", "frame_count", "text_frame_count", "processed_frames_count",
    "all_frames_symbols_count", "all_frames_words_count", "all_frames_lines_count", "best_frame_symbols_count",
    "best_frame_words_count", "best_frame_lines_count", "best_frame_width", "best_frame_text_percentage",
    "best_frame_height"};

namespace {

// These values index both the counters and kImageStatNames, so the two orders must agree:
// kWideWidth is 3 and names[3] is "most_wide_img_width".
enum Stat {
    kJpg, kPng, kGif, kWideWidth, kWideHeight, kCorrupted, kFrames, kTextFrames, kProcessed, kAllSymbols,
    kAllWords, kAllLines, kBestSymbols, kBestWords, kBestLines, kBestWidth, kBestPercentage, kBestHeight
};

}  // namespace

// Processes the images first and publishes attributes only if IVH is enabled; otherwise it returns
// VEX_OK without setting them. The time limit is checked before the work and after the attributes.
unsigned VEXMsgCheckContext::CallIVH() {
    timer.RaiseIfExpired();
    if (GetConfig() == nullptr) return VEX_ERROR_IVH;
    if (int rc = IVHProcessMessageImages(false); rc != VEX_OK) {
        vex_log_error("CallIVH: IVHMakeSignaturesFromMIME error (%i)", rc);
        return static_cast<unsigned>(rc);
    }
    if (IsIVHEnabled()) {
        if (int rc = SetIVHAttributes(); rc != VEX_OK) {
            vex_log_error("CallIVH: SetIVHAttributes error (%i)", rc);
            return static_cast<unsigned>(rc);
        }
        timer.RaiseIfExpired();
    }
    return VEX_OK;
}

// Reduces the image records to one set of counters. If no signatures were made, zeros are still
// published, so the rules find the attributes either way.
int VEXMsgCheckContext::SetIVHAttributes() {
    uint32_t v[kImageStatCount] = {};
    if (AreIVHSignaturesMade()) {
        const ImageRecordList& records = GetImageRecords();
        for (int64_t i = 0; i < records.size(); ++i) {
            const IVHData* d = records.data()[i].data;
            if (d == nullptr) continue;
            if (d->image_type == kImageTypeJpeg) ++v[kJpg];
            if (d->image_type == kImageTypePng) ++v[kPng];
            if (d->image_type == kImageTypeGif) ++v[kGif];
            if (d->corrupted) ++v[kCorrupted];
            // Height follows the widest image and is not a maximum of its own. With 800x600
            // followed by 800x900, the strict comparison keeps 600.
            if (d->image_width > v[kWideWidth]) {
                v[kWideWidth] = d->image_width;
                v[kWideHeight] = d->image_height;
            }
            v[kFrames] += d->frame_count;
            v[kProcessed] += d->processed_frames_count;
            v[kTextFrames] += d->text_frame_count;
            v[kAllSymbols] += d->all_frames_symbols_count;
            v[kAllWords] += d->all_frames_words_count;
            v[kAllLines] += d->all_frames_lines_count;
            // Lines first, then words, symbols and text percentage; a tie keeps the earlier frame.
            const uint32_t candidate[4] = {d->best_frame_lines_count, d->best_frame_words_count,
                                           d->best_frame_symbols_count, d->best_frame_text_percentage};
            const uint32_t best[4] = {v[kBestLines], v[kBestWords], v[kBestSymbols], v[kBestPercentage]};
            bool better = false;
            // The first differing figure decides: 5 lines with 10 words beat 4 lines with 90
            // words, because words are not looked at once the lines differ.
            for (int k = 0; k < 4; ++k) {
                if (candidate[k] != best[k]) {
                    better = candidate[k] > best[k];
                    break;
                }
            }
            // The six values are replaced together so that they describe one frame. A frame with
            // no text figures can't beat the initial zeros, so its width and height are not taken.
            if (better) {
                v[kBestSymbols] = d->best_frame_symbols_count;
                v[kBestWords] = d->best_frame_words_count;
                v[kBestLines] = d->best_frame_lines_count;
                v[kBestWidth] = d->best_frame_width;
                v[kBestPercentage] = d->best_frame_text_percentage;
                v[kBestHeight] = d->best_frame_height;
            }
        }
    }
    // Sets the order of publication, separate from the enum order. Each counter has to appear
    // once; a forgotten entry would be zero-filled, which is kJpg, and jpg_count would be set
    // twice.
    static constexpr Stat kOrder[kImageStatCount] = {
        kCorrupted, kFrames, kTextFrames, kProcessed, kAllSymbols, kAllWords, kAllLines, kBestSymbols, kBestWords,
        kBestLines, kBestWidth, kBestPercentage, kBestHeight, kJpg, kPng, kGif, kWideWidth, kWideHeight};
    for (Stat s : kOrder) SetAttributeUInt(kImageStatNames[s], v[s]);
    // Copies the whole counter array, so image_stats_ must have the same element type and count.
    std::memcpy(image_stats_, v, sizeof v);
    return VEX_OK;
}

// Publishes text size, URL count and categories in that order, stopping at the first of the two
// sizes that can't be stored. The result of the category step is ignored.
int VEXMsgCheckContext::SetCFAttributes() {
    const uint64_t text_size = interpreter_->GetBodyTextSize();
    if (!SetRegister(5, static_cast<int>(text_size))) {
        LogLine(808);
        return VEX_ERROR_INTERNAL;
    }
    vex_log_flood("Msg attribute msg_body_txt_size = %u", static_cast<unsigned>(text_size));
    // The size is narrowed to a signed 32-bit number, so it is exact up to 2147483647.
    if (!SetAttributeInt("msg_body_txt_size", static_cast<int32_t>(text_size))) {
        LogLine(814);
        return VEX_ERROR_NO_MEMORY;
    }
    const uint64_t urls = interpreter_->GetUrlsCount();
    vex_log_flood("Msg attribute msg_urls = %u", static_cast<unsigned>(urls));
    if (!SetAttributeInt("msg_urls", static_cast<int32_t>(urls))) {
        LogLine(823);
        return VEX_ERROR_NO_MEMORY;
    }
    (void)SetCategoryAttribute();
    return VEX_OK;
}

// Does its work once. An empty category text also counts as done, while an error leaves
// category_set_ false and a later call tries again.
int VEXMsgCheckContext::SetCategoryAttribute() {
    if (category_set_) return VEX_OK;
    TEString<char> text(allocator_);
    if (int rc = GetMatchedCategoriesText(text); rc != VEX_OK) return rc;
    if (text.Length() == 0) {
        category_set_ = true;
        return VEX_OK;
    }
    vex_log_flood("Msg attribute CATEGORY = %hs", text.Data());
    if (!SetAttribute("CATEGORY", text.Data())) {
        LogLine(848);
        return VEX_ERROR_NO_MEMORY;
    }
    category_set_ = true;
    return VEX_OK;
}

// One refresh a check, whatever it gives: a refresh looks at both real-time base files, and the
// rules ask through every term-category test, hundreds of times a check on a large base. Tried
// again on failure, it cost two stat calls each time on every machine without real-time bases.
int VEXMsgCheckContext::GetNewLantrelBase() {
    if (!lantrel_refreshed_) {
        // An absent lantrel_ is remembered as an error too, so VEX_OK tells InitTorvikRules that
        // it may use the pointer.
        lantrel_refresh_code_ = lantrel_ == nullptr ? VEX_ERROR_INTERNAL : lantrel_->RefreshBases();
        lantrel_refreshed_ = true;
    }
    return lantrel_refresh_code_;
}

// Rules from the base are optional: without a fresh base it warns and returns VEX_OK. A buffer
// that is present but can't be read or loaded is an error.
unsigned VEXMsgCheckContext::InitTorvikRules() {
    static constexpr const char kName[] = "InitTorvikRules";
    if (GetNewLantrelBase() != VEX_OK) {
        vex_log_warning("%hs: can't get new lantrel base", kName);
        return VEX_OK;
    }
    auto load = [&](uint32_t type, const char* chunk_name) -> int {
        // A base without this kind of rules is normal, as is an empty buffer below; both leave the
        // Lua state unchanged.
        if (!lantrel_->HasLuaBuffer(type)) return VEX_OK;
        LuaBuffer buffer;
        if (int rc = lantrel_->GetLuaBuffer(type, &buffer); rc != VEX_OK) {
            vex_log_error("%hs: can't get lua from lantrel,err=%d", kName, rc);
            return rc;
        }
        if (buffer.data == nullptr || buffer.length == 0) return VEX_OK;
        if (int rc = AddBufferToLua(lua_, LuaChunkBuffer{buffer.data, buffer.length}, chunk_name); rc != VEX_OK) {
            vex_log_error("%hs: can't add buffer to lua from lantrel,err=%d", kName, rc);
            return rc;
        }
        return VEX_OK;
    };
    // If the positive rules fail, the negative ones are not tried. If the negative ones fail, the
    // positive rules already added stay in the Lua state.
    if (int rc = load(0, "positive_lantrel.lua"); rc != VEX_OK) {
        vex_log_error("%hs can't init positive torvik rules,err = %d", kName, rc);
        return static_cast<unsigned>(rc);
    }
    if (int rc = load(1, "negative_lantrel.lua"); rc != VEX_OK) {
        vex_log_error("%hs can't init negative torvik rules,err = %d", kName, rc);
        return static_cast<unsigned>(rc);
    }
    return VEX_OK;
}

// Returns 0.0 for no base, a failed search and no match alike; only the failed search is logged.
double VEXMsgCheckContext::CheckLocalBase() {
    if (local_base_ == nullptr) return 0.0;
    uint64_t value = 0;
    if (int rc = local_base_->Search(interpreter_, &value); rc != VEX_OK) {
        vex_log_error("Error while searching in local database. Error code:%d", rc);
        return 0.0;
    }
    // The largest value marks "no match" and must be caught before the conversion, or it would
    // look like an enormous result.
    if (value == UINT64_MAX) return 0.0;
    // A double holds whole numbers exactly up to 9007199254740992; larger values are rounded.
    return static_cast<double>(value);
}

// Takes the value from a Lua global, so the rules have to be loaded first. If it is undefined or
// not a number, the current setting stays. The number should not be negative, because it is
// converted to an unsigned type.
void VEXMsgCheckContext::ReadMinLongShinglesCount() {
    if (lua_ == nullptr) return;
    lua_getglobal(lua_, "MinLongShinglesCount");
    if (!lua_isnil(lua_, -1) && lua_isnumber(lua_, -1))
        SetMinLongShinglesCount(static_cast<uint64_t>(lua_tonumber(lua_, -1)));
    // Pops the one value lua_getglobal pushed, whether it was used or not.
    lua_pop(lua_, 1);
}
