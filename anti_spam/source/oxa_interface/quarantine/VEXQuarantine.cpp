/*
 * Keeps messages in a folder as pairs of encoded message and envelope files, with an index in
 * memory for their order and ids. InitQ comes first: it fetches the encoder, resets index and
 * counts, and registers the messages already in the folder. Put and Put2 check the limits, write
 * the files, and only then append to the index and raise the counts. Get and Get3 ask the index
 * for its first live entry, Get2 for one by id. File reads and writes run outside lock_, which
 * covers the index and the counts.
 */
#include "VEXQuarantine.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "LongPath.h"
#include "MethodResult.h"
#include "oxa/rtl/trace.h"

namespace vex_engine::quarantine {
VEX_GENERATION_BEGIN

namespace {

constexpr int32_t kErrorLevel = 300;
constexpr int32_t kInfoLevel = 700;
constexpr int32_t kDebugLevel = 800;

void Write(oxa::TextFormatStream& stream, const char* text) { stream << text; }
void Write(oxa::TextFormatStream& stream, const std::string& text) { stream.WriteText(text.data(), text.size()); }
void Write(oxa::TextFormatStream& stream, std::string_view text) { stream.WriteText(text.data(), text.size()); }
void Write(oxa::TextFormatStream& stream, const oxa::string_t& text) { stream.WriteText(text.data(), text.size()); }
void Write(oxa::TextFormatStream& stream, const oxa::u16string_t& text) { stream << text; }
void Write(oxa::TextFormatStream& stream, uint64_t value) { stream << value; }
void Write(oxa::TextFormatStream& stream, uint32_t value) { stream << value; }

}  // namespace

CVEXQuarantine::CVEXQuarantine(oxa::IServiceLocator* locator)
    : ObjectRoot(locator), clock_([](timeval& now) { return gettimeofday(&now, nullptr) == 0; }) {
    Trace(kDebugLevel, "CVEXQuarantine ctor");
}

CVEXQuarantine::~CVEXQuarantine() {
    // An exception leaving a destructor would end the process, so it is traced here instead.
    try {
        if (lock_.Close() != oxa::result::NoError)
            Trace(kErrorLevel, "RWLock.Close failed");
        Trace(kDebugLevel, "CVEXQuarantine dtor");
    } catch (const std::exception& e) {
        Trace(kInfoLevel, "Exception in ", "~CVEXQuarantine", e.what());
    }
}

template <typename... Parts>
void CVEXQuarantine::Trace(int32_t level, const Parts&... parts) {
    oxa::TraceRecord record(GetTracer(), level);
    if (!record.active())
        return;
    oxa::TextFormatStream stream(record);
    (Write(stream, parts), ...);
}

// Holds the exclusive lock for the body and releases it on return and on a throw alike. The bodies
// passed here are single index calls, which keeps the lock short.
template <typename Body>
method_result_t CVEXQuarantine::Locked(Body&& body) {
    std::unique_lock lock(lock_);
    return body();
}

// Turns an exception from the body into a trace and kCaught, so that the host gets a result code.
// What the body returns passes through unchanged.
template <typename Body>
method_result_t CVEXQuarantine::Guarded(const char* name, Body&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        Trace(kInfoLevel, "Exception in ", name, e.what());
    } catch (...) {
        Trace(kInfoLevel, "Exception in ", name, "unknown exception");
    }
    return kCaught;
}

size_t CVEXQuarantine::index_capacity() {
    std::shared_lock lock(lock_);
    return index_.capacity();
}

// Joins the thread id, the microseconds and the index's sequence in decimal without separators:
// thread 1234, microsecond 567 and sequence 8 give "12345678". It takes the shared lock itself, so
// its callers come here without holding it. When the clock fails, `out` already has the thread
// part and must not be used.
method_result_t CVEXQuarantine::MakeUniqueMimeId(std::string& out) {
    char text[64];
    int used = 0;
    const unsigned long thread = static_cast<unsigned long>(pthread_self());
    if (thread != 0)
        used = std::snprintf(text, sizeof text, "%lu", thread);
    out.assign(text, static_cast<size_t>(used));
    timeval now{};
    if (!Now(now))
        return kFileFailed;
    uint64_t sequence = 0;
    {
        std::shared_lock lock(lock_);
        sequence = index_.sequence();
    }
    used = std::snprintf(text, sizeof text, "%lli%lli", static_cast<long long>(now.tv_usec),
                         static_cast<long long>(sequence));
    out.append(text, static_cast<size_t>(used));
    return kOk;
}

std::pair<uint32_t, uint32_t> CVEXQuarantine::Counts() {
    std::shared_lock lock(lock_);
    return {count_, size_};
}

void CVEXQuarantine::AddToCounts(uint64_t bytes) {
    std::unique_lock lock(lock_);
    ++count_;
    size_ += static_cast<uint32_t>(bytes);
}

method_result_t CVEXQuarantine::InitQ(const QuarantineParams& params) {
    Trace(kDebugLevel, "CVEXQuarantine InitQ");
    // Comes before any reset: without an encoder InitQ leaves the index, the counts and the limits
    // as they were.
    if (oxa::GetService(GetServiceLocator(), encoder_) < 0 || !encoder_) {
        encoder_.Reset();
        Trace(kErrorLevel, "CVEXQuarantine InitQ failed: no Encoder");
        return kNoEncoder;
    }
    return Guarded("InitQ", [&]() -> method_result_t {
        add_received_header_ = params.addReceivedHeader != 0;
        if (params.countLimit == 0 && params.sizeLimit == 0)
            return kBadArgument;
        {
            // A second InitQ loads the folder afresh instead of on top of what is indexed.
            std::unique_lock lock(lock_);
            index_ = QuarantineIndex();
            count_ = 0;
            size_ = 0;
            count_limit_ = params.countLimit;
            size_limit_ = params.sizeLimit;
            if constexpr (kVexOlderGeneration)
                index_.Preallocate(params.countLimit);
        }
        host_ = HostDescription();
        return LoadFolder(params.folder);
    });
}

method_result_t CVEXQuarantine::LoadFolder(const oxa::u16string_t& params_folder) {
    oxa::u16string_t folder = params_folder;
    // The file name is put straight behind the folder, so "/q" has to become "/q/" to give
    // "/q/1000_abc.mime".
    if (folder.at(folder.size() - 1) != u'/')
        folder.push_back(u'/');
    folder_ = folder;
    std::vector<ListedFile> files;
    const method_result_t listed = ListFolderFiles(folder_, ".mime", files);
    if (listed != kOk)
        return listed;
    for (const ListedFile& file : files) {
        if (file.name.find('_') == std::string::npos)
            continue;
        method_result_t registered = kFileFailed;
        try {
            registered = RegisterListed(file);
        } catch (const std::bad_alloc&) {
            // Running out of memory is not the matter of one file: it ends the load, and InitQ
            // answers kCaught.
            throw;
        } catch (const std::exception&) {
            // An id the locale cannot name is one more file that cannot be registered.
        }
        // One stray file must not keep every message listed after it out of the store.
        if (registered != kOk)
            Trace(kErrorLevel, "CVEXQuarantine LoadFolder skipped file:", file.name);
    }
    return kOk;
}

// Registers a message that is already on disk. StoreEntry gets no envelope and is told that the
// message is in place, so it writes nothing and appends the counter and id taken from the name. A
// message without its envelope file is refused, because StoreEntry needs that file's size.
method_result_t CVEXQuarantine::RegisterListed(const ListedFile& file) {
    StoredName name;
    if (!ParseMessageFileName(file.name, name))
        return kFileFailed;
    Stored stored;
    const method_result_t rc = StoreEntry(name.id, nullptr, 0, nullptr, name.counter, true, std::string(), stored);
    if (rc != kOk)
        return rc;
    AddToCounts(file.size + stored.envelope_size);
    return kOk;
}

// Common path of new and listed entries: files first, index last, so that a lookup does not meet
// an entry whose files are still to be written. An empty mimeId gets a made one, handed back in
// stored.id. On the failures handled here only files written by this call are removed; a message
// that was in place stays and is left to the caller.
method_result_t CVEXQuarantine::StoreEntry(std::string_view mimeId, const char* content, size_t length,
                                           const QuarantineEnvelope* envelope, uint64_t counter,
                                           bool message_in_place, const std::string& received, Stored& stored) {
    if (!mimeId.empty()) {
        stored.id.assign(mimeId);
    } else if (MakeUniqueMimeId(stored.id) != kOk) {
        return kFileFailed;
    }
    const EntryPaths paths = MakeEntryFileNames(folder_, counter, stored.id);
    bool wrote_message = false;
    bool wrote_envelope = false;
    const auto undo = [&] {
        if (wrote_message)
            RemoveFile(paths.message.c_str());
        if (wrote_envelope)
            RemoveFile(paths.envelope.c_str());
    };
    if (!message_in_place) {
        const method_result_t rc = WriteMessageFile(encoder_.get(), paths.message, content, length, received);
        if (rc != kOk)
            return rc;
        wrote_message = true;
    }
    if (envelope != nullptr) {
        const method_result_t rc = WriteEnvelopeFile(encoder_.get(), paths.envelope, *envelope);
        if (rc != kOk) {
            undo();
            return rc;
        }
        wrote_envelope = true;
    }
    // Also runs when no envelope was given, and then checks that a listed message has its envelope
    // file. The size goes into the counts.
    if (GetRegularFileSize(paths.envelope.c_str(), stored.envelope_size) != oxa::result::NoError) {
        undo();
        return kFileFailed;
    }
    method_result_t appended = kFileFailed;
    try {
        appended = Locked([&] { return index_.Append(counter, stored.id); });
    } catch (...) {
        // Append can throw when the buffer has to grow; without this the files would stay behind
        // with no index entry.
        undo();
        throw;
    }
    if (appended != kOk)
        undo();
    return appended;
}

method_result_t CVEXQuarantine::Put(const QuarantineEntryRecord& entry) {
    Trace(kDebugLevel, "CVEXQuarantine Put mimeID=", entry.mimeId, ", size=", uint64_t{entry.content.size()});
    return Guarded("Put", [&]() -> method_result_t {
        if (entry.content.empty())
            return kBadArgument;
        const std::string_view id(entry.mimeId.data(), entry.mimeId.size());
        if (!IsAcceptableId(id))
            return kBadArgument;
        timeval now{};
        if (!Now(now))
            return kFileFailed;
        const std::string received =
            add_received_header_ ? MakeReceivedLine(host_, entry.envelope, now.tv_sec) : std::string();
        const uint64_t meta = MetaInfoSize(received, entry.envelope);
        const uint64_t length = entry.content.size();
        const auto [count, size] = Counts();
        const uint32_t size_limit = size_limit_;
        // The sum is 64 bits wide, and reaching the limit is already too much: with a limit of
        // 10000 and 8000 stored, 1500 bytes of content and 500 of meta information are refused,
        // while one byte less passes.
        if (size_limit != 0 && length + size + meta >= size_limit) {
            Trace(kErrorLevel, "CVEXQuarantine Put2 size limit exceeded: limit=", size_limit, ", size of mime=", length,
                  ", meta info=", meta);
            return kOverLimit;
        }
        const uint32_t count_limit = count_limit_;
        if (count_limit != 0 && count >= count_limit)
            return kOverLimit;
        Stored stored;
        const method_result_t rc = StoreEntry(id, entry.content.data(), entry.content.size(), &entry.envelope,
                                              static_cast<uint64_t>(now.tv_sec), false, received, stored);
        if (rc != kOk)
            return rc;
        // The received line and the content together make up the message file. A line of 120,
        // content of 1000 and an envelope of 80 add 1200, the same sum Delete later takes off for
        // files of 1120 and 80 bytes.
        AddToCounts(received.size() + stored.envelope_size + length);
        Trace(kInfoLevel, "CVEXQuarantine Put success: size of mime=", length,
              ", meta_info=", stored.envelope_size + received.size());
        return kOk;
    });
}

// Takes the message from a file, which is read and left where it is. The message file is written
// here; StoreEntry then gets the same id and counter, arrives at the same names, and adds the
// envelope and the index entry.
method_result_t CVEXQuarantine::Put2(const oxa::u16string_t& path, const QuarantineEnvelope& envelope,
                                     const oxa::string_t& mimeId) {
    Trace(kDebugLevel, "CVEXQuarantine Put2 file=", path);
    return Guarded("Put2", [&]() -> method_result_t {
        const std::string_view given(mimeId.data(), mimeId.size());
        if (path.empty() || !IsAcceptableId(given))
            return kBadArgument;
        uint64_t file_size = 0;
        const oxa::result_t sized = GetRegularFileSize(path.c_str(), file_size);
        if (sized != oxa::result::NoError)
            return static_cast<method_result_t>(sized);
        timeval now{};
        // A failed clock is answered only after the limit checks, so kOverLimit goes first. Until
        // then the received line serves for its size alone.
        const bool have_time = Now(now);
        const std::string received =
            add_received_header_ ? MakeReceivedLine(host_, envelope, now.tv_sec) : std::string();
        const uint64_t meta = MetaInfoSize(received, envelope);
        const auto [count, size] = Counts();
        const uint32_t size_limit = size_limit_;
        if (size_limit != 0 && file_size + size + meta >= size_limit) {
            Trace(kErrorLevel, "CVEXQuarantine Put2 size limit exceeded: limit=", size_limit, ", file size=",
                  file_size, ", meta info size=", meta, ", file=", path);
            return kOverLimit;
        }
        const uint32_t count_limit = count_limit_;
        if (count_limit != 0 && count >= count_limit) {
            Trace(kErrorLevel, "CVEXQuarantine Put2 mimes limit exceeded, file=", path);
            return kOverLimit;
        }
        if (!have_time) {
            Trace(kErrorLevel, "CVEXQuarantine Put2 gettimeofday failed");
            return kFileFailed;
        }
        std::string id(given);
        // Made here and not left to StoreEntry, because the message file's name needs it first.
        if (id.empty()) {
            const method_result_t made = MakeUniqueMimeId(id);
            if (made != kOk) {
                Trace(kErrorLevel, "CVEXQuarantine Put2 MakeUniqueMimeId failed");
                return made;
            }
        }
        const uint64_t counter = static_cast<uint64_t>(now.tv_sec);
        const EntryPaths paths = MakeEntryFileNames(folder_, counter, id);
        std::string source;
        const oxa::result_t read = ReadOxaFile(path, source);
        if (read != oxa::result::NoError)
            return static_cast<method_result_t>(read);
        if (WriteMessageFile(encoder_.get(), paths.message, source.data(), source.size(), received) != kOk)
            return kFileFailed;
        Stored stored;
        const method_result_t rc = StoreEntry(id, nullptr, 0, &envelope, counter, true, std::string(), stored);
        if (rc != kOk) {
            // StoreEntry was told that the message is in place, so it has not removed it.
            RemoveFile(paths.message.c_str());
            return rc;
        }
        AddToCounts(source.size() + stored.envelope_size + received.size());
        Trace(kInfoLevel, "CVEXQuarantine Put2 success: size of mime=", uint64_t{source.size()},
              ", meta_info=", stored.envelope_size + received.size());
        return kOk;
    });
}

// An entry is ready once it is at least `timeout` seconds old: at second 1000 with a timeout of
// 300, counter 700 passes and 701 gives kNotFound. A timeout above the current time is refused
// first, as the unsigned subtraction would wrap.
method_result_t CVEXQuarantine::TimeChecks(uint64_t timeout, uint64_t counter) {
    timeval now{};
    if (!Now(now))
        return kFileFailed;
    const uint64_t seconds = static_cast<uint64_t>(now.tv_sec);
    if (seconds < timeout)
        return kBadArgument;
    if (seconds - timeout < counter)
        return kNotFound;
    return kOk;
}

// The counter and id together rebuild the names the files were stored under. The record is filled
// step by step, so after a failure it can hold the id and the message without the envelope.
method_result_t CVEXQuarantine::ReadEntry(uint64_t counter, const std::string& id, QuarantineEntryRecord& entry) {
    const EntryPaths paths = MakeEntryFileNames(folder_, counter, id);
    entry.mimeId = oxa::string_t(id.data(), id.size());
    if (ReadMessageFile(encoder_.get(), paths.message, entry.content) != kOk)
        return kFileFailed;
    return ReadEnvelopeFile(encoder_.get(), paths.envelope, entry.envelope);
}

// Looks at the first live entry alone: if that one is too young the answer is kNotFound, whatever
// lies behind it. The entry stays in the index, so a repeated Get answers the same message until
// it is deleted.
method_result_t CVEXQuarantine::Get(const uint64_t& timeout, QuarantineEntryRecord& entry) {
    Trace(kDebugLevel, "CVEXQuarantine Get timeout=", timeout);
    return Guarded("Get", [&]() -> method_result_t {
        uint64_t counter = 0;
        std::string id;
        method_result_t rc = Locked([&] { return index_.Next(counter, id); });
        if (rc != kOk)
            return rc;
        rc = TimeChecks(timeout, counter);
        if (rc != kOk)
            return rc;
        return ReadEntry(counter, id, entry);
    });
}

method_result_t CVEXQuarantine::Get2(const oxa::string_t& mimeId, QuarantineEntryRecord& entry) {
    Trace(kDebugLevel, "CVEXQuarantine Get2 mimeID=", mimeId);
    return Guarded("Get2", [&]() -> method_result_t {
        const std::string id(mimeId.data(), mimeId.size());
        uint64_t counter = 0;
        // No waiting time applies here. The index remembers the entry it found, so a Delete of the
        // same id can go straight to it.
        const method_result_t rc = Locked([&] { return index_.Find(id, counter, false); });
        if (rc != kOk)
            return rc;
        return ReadEntry(counter, id, entry);
    });
}

// Hands out the path of the stored message instead of its content. The file is not decoded; only
// the envelope is read.
method_result_t CVEXQuarantine::Get3(const uint64_t& timeout, oxa::u16string_t& path, oxa::string_t& mimeId,
                                     QuarantineEnvelope& envelope) {
    Trace(kDebugLevel, "CVEXQuarantine Get3 timeout=", timeout);
    return Guarded("Get3", [&]() -> method_result_t {
        uint64_t counter = 0;
        std::string id;
        method_result_t rc = Locked([&] { return index_.Next(counter, id); });
        if (rc != kOk)
            return rc;
        mimeId = oxa::string_t(id.data(), id.size());
        rc = TimeChecks(timeout, counter);
        if (rc != kOk)
            return rc;
        const EntryPaths paths = MakeEntryFileNames(folder_, counter, id);
        path = paths.message;
        // Any answer but "a regular file" counts as broken: a missing path answers a negative code.
        if (IsNotRegularFile(paths.message) != 0 || IsNotRegularFile(paths.envelope) != 0) {
            // Without this the broken entry would stay first in the index and hold up those behind
            // it. The id is cleared only afterwards, because Delete needs it.
            Delete(mimeId);
            path.clear();
            mimeId.clear();
            return kNotFound;
        }
        return ReadEnvelopeFile(encoder_.get(), paths.envelope, envelope);
    });
}

// Takes the entry out of the index first, so that other calls no longer find it while its files
// go. When a file cannot be removed the answer is kFileFailed, although the entry is already gone.
method_result_t CVEXQuarantine::Delete(const oxa::string_t& mimeId) {
    Trace(kDebugLevel, "CVEXQuarantine Delete mimeID=", mimeId);
    return Guarded("Delete", [&]() -> method_result_t {
        const std::string id(mimeId.data(), mimeId.size());
        uint64_t counter = 0;
        const method_result_t rc = Locked([&] { return index_.Find(id, counter, true); });
        if (rc != kOk)
            return rc;
        const EntryPaths paths = MakeEntryFileNames(folder_, counter, id);
        uint64_t message_size = 0;
        uint64_t envelope_size = 0;
        // Measured before the files are removed; one whose size cannot be read takes nothing off
        // the total.
        if (GetRegularFileSize(paths.message.c_str(), message_size) != oxa::result::NoError)
            message_size = 0;
        if (GetRegularFileSize(paths.envelope.c_str(), envelope_size) != oxa::result::NoError)
            envelope_size = 0;
        {
            std::unique_lock lock(lock_);
            --count_;
            size_ -= static_cast<uint32_t>(message_size + envelope_size);
        }
        const bool message_removed = RemoveFile(paths.message.c_str()) == oxa::result::NoError;
        // A statement of its own, so that the envelope is tried even when the message could not be
        // removed.
        const bool envelope_removed = RemoveFile(paths.envelope.c_str()) == oxa::result::NoError;
        return message_removed && envelope_removed ? kOk : kFileFailed;
    });
}

method_result_t CVEXQuarantine::GetASQuarantineStatistics(uint32_t& count, uint32_t& size) {
    return Guarded("GetASQuarantineStatistics", [&]() -> method_result_t {
        {
            std::shared_lock lock(lock_);
            // In the older generation InitQ preallocates at least 70 bytes, so a capacity of 0
            // means it has not got that far. Otherwise an empty index may well have no buffer, and
            // the counts are answered as they stand.
            if (kVexOlderGeneration && index_.capacity() == 0) {
                lock.unlock();
                Trace(kErrorLevel,
                      "CVEXQuarantine GetASQuarantineStatistics failed: component is not inited correctly");
                return kNotInited;
            }
            count = count_;
            size = size_;
        }
        Trace(kDebugLevel, "CVEXQuarantine GetASQuarantineStatistics: mimesNumber=", count, ",size=", size);
        return kOk;
    });
}

// Zero lifts this limit and is refused while there is no size limit either, so that one of the two
// remains. A new limit applies to later Put and Put2 calls; entries already stored stay.
method_result_t CVEXQuarantine::SetCountLimit(uint32_t limit) {
    if (limit == 0 && size_limit_ == 0)
        return kBadArgument;
    count_limit_ = limit;
    return kOk;
}

// Mirrors SetCountLimit: zero is refused while no count limit is set.
method_result_t CVEXQuarantine::SetSizeLimit(uint32_t limit) {
    if (limit == 0 && count_limit_ == 0)
        return kBadArgument;
    size_limit_ = limit;
    return kOk;
}

VEX_GENERATION_END
}  // namespace vex_engine::quarantine
