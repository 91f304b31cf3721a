// The message exports: messages belong to the process, not to an engine, and write no trace.

#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "message.h"
#include "oem/helpers/qv_sdk/to_string.h"
#include "oxa/rtl/exceptions.h"
#include "vex_export.h"
#include "vexsdk.h"

using vexsdk::Message;
using vexsdk::MessageTable;

namespace {

constexpr oxa::result_t kBadParameter = static_cast<oxa::result_t>(0x80000046);
constexpr oxa::result_t kAlreadyScheduled = static_cast<oxa::result_t>(0xA0100001);

// Must be called inside Guarded, which turns the exception into the export's result code; the
// exports themselves let nothing escape.
[[noreturn]] void Fail(oxa::result_t code, const char* text) {
    throw oxa::ResultCodeException(__FILE__, __LINE__, code) << text;
}

// Plays the part for messages that EngineCall plays for engines, without lock or trace. The work's
// own return value is dropped: it either finishes, giving VEX_S_OK, or throws.
template <typename Work>
VexResultCode Guarded(Work&& work) noexcept {
    try {
        work();
        return VEX_S_OK;
    } catch (const vexsdk::XInvalidHandle&) {
        return VEX_E_BAD_PARAMETER;
    } catch (...) {
        return qv_sdk::ToApiResultCode(oxa::CurrentExceptionToResultCode());
    }
}

// Puts the message into the table and gives its ownership away only after Insert has succeeded. If
// Insert throws, the unique_ptr still deletes the message.
VexResultCode Register(VexMessageHandle* out, std::unique_ptr<Message> message) {
    MessageTable& table = MessageTable::Instance();
    std::lock_guard lock(table.lock);
    *out = table.messages.Insert(message.get());
    message.release();
    return VEX_S_OK;
}

// 0 when the path is a regular file or a link to one, else the export's code.
VexResultCode CheckFilePath(const char* path, const char* not_a_file) {
    struct stat status {};
    // A path that cannot be examined is returned as a code, while one of the wrong kind is thrown
    // with a description. Callers must handle both ways.
    if (::lstat(path, &status) != 0) return VEX_E_FILE_NOT_FOUND;
    if (S_ISREG(status.st_mode)) return VEX_S_OK;
    // Only a link needs the second look, with stat following it. A link whose target is missing
    // therefore counts as a bad parameter, not as a file not found.
    if (!S_ISLNK(status.st_mode) || ::stat(path, &status) != 0 || !S_ISREG(status.st_mode)) {
        Fail(kBadParameter, not_a_file);
    }
    return VEX_S_OK;
}

// The argument is checked before the lock is taken; a message a scan holds stays as it is.
template <typename Change>
VexResultCode Set(VexMessageHandle handle, bool valid, const char* invalid_text, Change&& change) noexcept {
    return Guarded([&] {
        if (!valid) Fail(kBadParameter, invalid_text);
        MessageTable& table = MessageTable::Instance();
        std::lock_guard lock(table.lock);
        Message* message = table.messages.Get(handle);
        // One reference belongs to the table, so more than one means somebody else holds the
        // message. The check and the change happen under the same lock.
        if (message->references > 1) Fail(kAlreadyScheduled, "This message is already scheduled to scanning");
        change(message->envelope);
    });
}

bool NonEmpty(const char* text) { return text != nullptr && *text != '\0'; }

}  // namespace

// Copies length bytes, so the caller may free data afterwards, and zero bytes inside the message
// are kept. The copy is made inside Guarded, so running out of memory becomes a result code too.
VEX_EXPORT_C VexResultCode VEX_PrepareMessage(VexMessageHandle* outMessage, const char* data, size_t length) {
    if (!outMessage || !data) return VEX_E_BAD_PARAMETER;
    return Guarded([&] { Register(outMessage, std::make_unique<vexsdk::MemoryMessage>(std::string(data, length))); });
}

// Two results are merged at the end: code comes from the file checks, failed from exceptions. A
// null smtpDataPath means there is none, but "" is checked as a path and gives
// VEX_E_FILE_NOT_FOUND.
VEX_EXPORT_C VexResultCode VEX_PrepareFile(VexMessageHandle* outMessage, const char* messagePath,
                                           const char* smtpDataPath) {
    if (!outMessage) return VEX_E_BAD_PARAMETER;
    VexResultCode code = VEX_S_OK;
    const VexResultCode failed = Guarded([&] {
        if (!NonEmpty(messagePath)) Fail(kBadParameter, "messagePath must not be empty");
        if (smtpDataPath) code = CheckFilePath(smtpDataPath, "smtpDataPath must point to file");
        if (code == VEX_S_OK) code = CheckFilePath(messagePath, "messagePath must point to file");
        if (code != VEX_S_OK) return;
        Register(outMessage, std::make_unique<vexsdk::FileMessage>(messagePath, smtpDataPath ? smtpDataPath : ""));
    });
    return failed != VEX_S_OK ? failed : code;
}

// The handle becomes invalid at once, but the message is deleted only when its last reference
// goes. While a scan still holds one, the count drops from 2 to 1 and the message lives on.
VEX_EXPORT_C VexResultCode VEX_DestroyMessage(VexMessageHandle message) {
    return Guarded([&] {
        MessageTable& table = MessageTable::Instance();
        std::lock_guard lock(table.lock);
        Message* removed = table.messages.Remove(message);
        if (removed == nullptr) throw vexsdk::XInvalidHandle();
        if (--removed->references == 0) delete removed;
    });
}

// Adds to the recipients already set and does not look for duplicates, whereas the setters for
// single values below replace the earlier value.
VEX_EXPORT_C VexResultCode VEX_MessageAddRecipient(VexMessageHandle message, const char* recipient) {
    return Set(message, NonEmpty(recipient), "recipient is NULL or empty",
               [&](vexsdk::MessageData& data) { data.recipients.emplace_back(recipient); });
}

VEX_EXPORT_C VexResultCode VEX_MessageSetMailFrom(VexMessageHandle message, const char* mailFrom) {
    return Set(message, NonEmpty(mailFrom), "mailFrom is NULL or empty",
               [&](vexsdk::MessageData& data) { data.mail_from = mailFrom; });
}

VEX_EXPORT_C VexResultCode VEX_MessageSetHeloName(VexMessageHandle message, const char* heloName) {
    return Set(message, NonEmpty(heloName), "heloName is NULL or empty",
               [&](vexsdk::MessageData& data) { data.helo_name = heloName; });
}

VEX_EXPORT_C VexResultCode VEX_MessageSetClientName(VexMessageHandle message, const char* clientName) {
    return Set(message, NonEmpty(clientName), "clientName is NULL or empty",
               [&](vexsdk::MessageData& data) { data.client_name = clientName; });
}

// Only null can be detected: addr carries no length, so the caller must point it at a complete
// address.
VEX_EXPORT_C VexResultCode VEX_MessageSetIp4Address(VexMessageHandle message, const void* addr) {
    return Set(message, addr != nullptr, "addr is NULL", [&](vexsdk::MessageData& data) { data.SetIp4(addr); });
}

VEX_EXPORT_C VexResultCode VEX_MessageSetIp6Address(VexMessageHandle message, const void* addr) {
    return Set(message, addr != nullptr, "addr is NULL", [&](vexsdk::MessageData& data) { data.SetIp6(addr); });
}
