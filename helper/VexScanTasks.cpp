/*
 * Takes mail to be scanned from a queue file or from memory, runs it through the SDK on the pool
 * and hands the caller a Status, Error or Busy through its callback. admitTask counts each
 * accepted task, and every path through the task ends in reinitializeAfterLastTask, which takes it
 * off again. That count lets a postponed re-initialisation wait until no scan is using the engine.
 */
#include <fstream>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "ScanEnvelope.h"
#include "SdkCodeNames.h"
#include "VexAPI.h"

namespace {

// Opens at the end so that tellg gives the size, then reads the whole file in one go. An empty
// file gives an empty vector, while a file that ends before that size is an error.
std::vector<char> ReadQueueFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        throw std::runtime_error("Cannot open file: '" + path.string() + "'");
    }
    const std::streamoff size = file.tellg();
    if (size < 0) {
        throw std::runtime_error("Failed to get file size: '" + path.string() + "'");
    }
    std::vector<char> bytes(static_cast<std::size_t>(size));
    file.seekg(0);
    if (!file.read(bytes.data(), size)) {
        throw std::runtime_error("Failed to read file: '" + path.string() + "'");
    }
    return bytes;
}

}  // namespace

// On false the callback has already been given Busy and nothing was counted, so the caller must
// simply return.
bool VexAPI::admitTask(const ScanCallback& callback) {
    if (initializing_) {
        log(debug, "Task rejected: busy (initializing)");
        callback(Busy{"Initializing"});
        return false;
    }
    // The count is raised inside the log arguments, so this line does more than logging and cannot
    // be dropped.
    log(trace, "Task accepted: active={}", ++activeTasks_);
    return true;
}

// The file is read in the posted task, so the caller does not wait for the disk and a read error
// arrives through the callback.
void VexAPI::scanFile(const std::filesystem::path& path, ScanCallback callback) {
    if (!admitTask(callback)) {
        return;
    }
    const std::string name = path.filename().string();
    log(trace, "Scan file requested: name='{}' path='{}'", name, path.string());
    post([this, path, callback = std::move(callback)] {
        std::vector<char> bytes;
        try {
            bytes = ReadQueueFile(path);
        } catch (const std::exception& failure) {
            callback(Error{std::string("Failed to read data: ") + failure.what()});
            reinitializeAfterLastTask();
            return;
        } catch (...) {
            callback(Error{"Failed to read data: unknown error"});
            reinitializeAfterLastTask();
            return;
        }
        scanBytes(bytes.empty() ? nullptr : bytes.data(), bytes.size(), callback);
    });
    log(debug, "Scan file {} task posted", name);
}

// The task refers to the caller's vector without copying it, so data must stay alive and unchanged
// until the callback has been called.
void VexAPI::scanData(const std::vector<uint8_t>& data, ScanCallback callback) {
    if (!admitTask(callback)) {
        return;
    }
    post([this, &data, callback = std::move(callback)] {
        scanBytes(data.empty() ? nullptr : reinterpret_cast<const char*>(data.data()), data.size(), callback);
    });
    log(trace, "Scan data posted: size_bytes={}", data.size());
}

void VexAPI::scanBytes(const char* data, std::size_t size, const ScanCallback& callback) {
    const std::string_view bytes = data ? std::string_view(data, size) : std::string_view();
    const std::size_t start = FindMessageStart(bytes);
    const bool hasEnvelope = start < size;
    // With 500 bytes and a start of 120, the first 120 go to ApplyEnvelope and the SDK gets the
    // other 380. If no start lies before the end, everything is passed as the message.
    const char* messageData = hasEnvelope ? data + start : data;
    const std::size_t messageSize = hasEnvelope ? size - start : size;

    VexMessageHandle message = 0;
    const VexResultCode rc = VEX_PrepareMessage(&message, messageData, messageSize);
    if (rc != VEX_S_OK) {
        log(error, "Message preparing failed: rc={} ({})", rc, ResultCodeName(rc));
        callback(Error{ResultCodeName(rc)});
        reinitializeAfterLastTask();
        return;
    }
    if (hasEnvelope) {
        ApplyEnvelope(message, bytes.substr(0, start), *this);
    }
    log(trace, "Scan data: size_bytes={}", size);
    beginThreadWork();
    VexCheckResultHandle result = 0;
    const VexScanStatus status = VEX_ScanMessage(engine_.load(), message, &result);
    endThreadWork();
    log(debug, "Scan completed: size_bytes={} status={}", messageSize, status);
    deliverScanResult(status, result, callback);
    // The handles go only after delivery has read the result, and before the count drops, so no
    // postponed re-initialisation begins while this scan holds them.
    VEX_DestroyCheckResult(result);
    VEX_DestroyMessage(message);
    reinitializeAfterLastTask();
}

void VexAPI::deliverScanResult(VexScanStatus status, VexCheckResultHandle result, const ScanCallback& callback) {
    const VexSettings s = settingsSnapshot();
    const int32_t rating = VEX_GetResultRating(result);
    // A negative rating marks a failed scan, so the error code is fetched instead of the headers.
    if (rating < 0) {
        const VexResultCode code = VEX_GetResultError(result);
        log(error, "Scan finished with error {} ({})", code, ResultCodeName(code));
        callback(Error{ResultCodeName(code)});
        return;
    }
    const std::string marks = JunkMarks(rating);
    const char* method = VEX_GetResultMethod(result);
    // The three headers are joined by two characters, a backslash and the letter e, not by a line
    // break.
    std::string text = s.scoreHeader + ": " + std::to_string(rating) + " [" + marks + "]" + "\\e" + s.statusHeader +
                       ": " + StatusName(status) + "\\e" + s.methodHeader + ": " + (method ? method : "n/a");
    callback(Status{std::move(text), marks});
}

void VexAPI::reinitializeAfterLastTask() {
    // The decrement must stay first, because the later conditions may be skipped. Of two tasks
    // ending together one gets 1 and the other 0, so only one posts the work.
    if (--activeTasks_ == 0 && initializing_ && !updating_ && reinitializationPending_) {
        log(debug, "Reinitialization after last active task completed");
        // Re-initialising joins the scan pool, so it never runs on a scan thread.
        postBackground([this] { runPostponedReinitialization(true); });
    }
}
