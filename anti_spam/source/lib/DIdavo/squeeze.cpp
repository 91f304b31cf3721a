/*
 * Packs files or one memory buffer into a single squeezed archive and unpacks such archives to
 * memory or to a folder. Packing gathers names and bytes into one entry stream in memory,
 * scrambles it, then writes it compressed behind a header. Unpacking runs these steps backwards:
 * header check, decompression, scramble, then a walk over the entries. The unpacking functions are
 * layered, from bytes to a file, to a folder, to the replacement of one target file. Most failures
 * are traced and returned as 1, while the replacing function throws instead.
 */
#include "DIdavo/squeeze.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "DIdavo/file_utils.h"
#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"
#include "squeeze_codec.h"

namespace vex_sqz {

namespace {

// Size of the whole buffer with its closing NUL, so the longest message that gets logged has 4095
// characters.
constexpr int kMaxMessage = 4096;
constexpr const char* kTemporaryName = "usqeezed.file.tmp";

// Frees the block on every way out of the scope, including exceptions thrown while entries are
// being built. Copying is deleted because two holders of one block would free it twice. The
// allocator is only borrowed and must outlive the holder.
class BufferHolder {
public:
    BufferHolder(const VEXAllocator* allocator, void* block) : allocator_(allocator), block_(block) {}
    ~BufferHolder() { VEXFree(allocator_, block_); }
    BufferHolder(const BufferHolder&) = delete;
    BufferHolder& operator=(const BufferHolder&) = delete;

private:
    const VEXAllocator* allocator_;
    void* block_;
};

SqueezeEntry* NewEntry(const VEXAllocator* allocator) {
    return vex::NewOrThrow<SqueezeEntry>(allocator, allocator);
}

// Undoes NewEntry for an entry that no shared holder owns yet; once MakeSharedEString has taken
// it, the holder must be released instead.
void FreeEntry(const VEXAllocator* allocator, SqueezeEntry* entry) {
    DestroyAndFreeObjects(allocator, entry, 1);
}

// Appends the entry stream's head, name and bytes of one file.
int AppendEntry(wobl::array<char>& stream, const char* name, const char* data, int64_t length) {
    // The lengths are cut to 32 bits here without a check. The full data still goes into the
    // stream, so an input of 4294967301 bytes gets a head saying 5, but WriteSqueezed then rejects
    // the stream as larger than UINT32_MAX before it opens the output.
    uint8_t head[squeeze::kEntryHeadSize];
    squeeze::WriteEntryHead(static_cast<uint32_t>(length), static_cast<uint32_t>(std::strlen(name)), head);
    int code = stream.Append(reinterpret_cast<const char*>(head), sizeof head);
    if (code == VEX_OK) {
        code = stream.Append(name, static_cast<int64_t>(std::strlen(name)));
    }
    if (code == VEX_OK) {
        code = stream.Append(data, length);
    }
    return code;
}

// Loops because write may take only part of the data: if 4 of 10 bytes are accepted, the next call
// starts at byte 4 with 6 left. An interrupted call is repeated, and a result of 0 counts as
// failure so that the loop cannot spin without progress.
bool WriteAll(int descriptor, const uint8_t* bytes, size_t size) {
    while (size > 0) {
        const ssize_t n = write(descriptor, bytes, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Receives the packed bytes chunk by chunk and keeps the running checksum and total that
// WriteSqueezed needs for the final header. It does not close the descriptor, which stays with
// WriteSqueezed.
class FileSink final : public squeeze::PackSink {
public:
    explicit FileSink(int descriptor) : descriptor_(descriptor) {}
    bool Write(const uint8_t* bytes, size_t size) override {
        // Passing the previous value in chains the chunks, so the result covers the packed data as
        // a whole. The header is written outside the sink and is therefore in neither the checksum
        // nor the count.
        crc_ = squeeze::Crc32(bytes, size, crc_);
        written_ += size;
        return WriteAll(descriptor_, bytes, size);
    }
    uint32_t crc() const { return crc_; }
    uint64_t written() const { return written_; }

private:
    int descriptor_;
    uint32_t crc_ = 0;
    uint64_t written_ = 0;
};

// Scrambles the entry stream and writes it packed, header first.
int WriteSqueezed(wobl::array<char>& stream, const char* output, TTracer* tracer) {
    // The header keeps the unpacked length in 32 bits, so a larger stream could not be described.
    if (static_cast<uint64_t>(stream.size()) > UINT32_MAX) {
        tracer->Trace("failed to save file \"%s\" (%hs) (errno=%d)", output, std::strerror(EFBIG), EFBIG);
        return 1;
    }
    auto* bytes = reinterpret_cast<uint8_t*>(stream.data());
    // Works in place, so the caller's stream no longer holds readable entries afterwards.
    // Unpacking calls the same function to get them back, which means that Scramble must stay its
    // own inverse.
    squeeze::Scramble(bytes, static_cast<size_t>(stream.size()));
    const int descriptor = open(output, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        const int error = errno;
        tracer->Trace("failed to open file \"%s\" (%hs) (errno=%d)", output, std::strerror(error), error);
        return 1;
    }
    squeeze::Header header;
    header.unpacked_length = static_cast<uint32_t>(stream.size());
    uint8_t head[squeeze::kHeaderSize];
    squeeze::WriteHeader(header, head);
    FileSink sink(descriptor);
    // This first header only reserves its place, since the packed length and checksum are unknown
    // until Pack has finished. The packed size is tested last because it must also fit a 32-bit
    // header field.
    bool ok = WriteAll(descriptor, head, sizeof head) &&
              squeeze::Pack(bytes, static_cast<size_t>(stream.size()), sink) && sink.written() <= UINT32_MAX;
    if (ok) {
        header.packed_length = static_cast<uint32_t>(sink.written());
        header.checksum = sink.crc();
        squeeze::WriteHeader(header, head);
        // Writes the completed header over the placeholder at offset 0. A short write counts as
        // failure.
        ok = pwrite(descriptor, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head);
    }
    // Taken before close, which may overwrite errno.
    const int error = errno;
    if (close(descriptor) != 0 && ok) {
        ok = false;
    }
    if (!ok) {
        tracer->Trace("failed to save file \"%s\" (%hs) (errno=%d)", output, std::strerror(error), error);
        return 1;
    }
    return 0;
}

// Unique within the folder, so that extractions running at once never share a temporary file.
void TemporaryName(char* name, size_t size) {
    static std::atomic<unsigned> sequence{0};
    // Process id, counter and random number keep names apart between processes and between calls
    // in one process. The longest result is 17 + 1 + 10 + 1 + 10 + 1 + 8 = 48 characters, which
    // fits the caller's 96 bytes with the NUL.
    std::snprintf(name, size, "%s.%d.%u.%lx", kTemporaryName, static_cast<int>(getpid()), sequence.fetch_add(1),
                  static_cast<unsigned long>(random()));
}

}  // namespace

void VEXSqueezeTracer::Trace(const char* format, ...) {
    char text[kMaxMessage] = {};
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(text, kMaxMessage, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would need, so 4096 or more means it was cut.
    // Such a message is replaced by a note about its length, and so is an empty or failed one.
    if (length <= 0 || length > kMaxMessage - 1) {
        vex_log_error("vsnprintf can not format message with MaxBufSize = %d. Buflen = %d", kMaxMessage, length);
        return;
    }
    vex_log_error("%s", text);
}

void PrintfTracer::Trace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("Error: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

// Appends one shared entry for each file in the archive. Returns 0 on success and 1 for a bad
// archive, but throws when memory runs out. Entries added before a failure stay in the array, so
// the caller must not take its contents as complete after a 1.
int unsqueeze_archive(const VEXAllocator* allocator, const char* file_name, const uint8_t* bytes, size_t size,
                      SharedEStringArray& entries, TTracer* tracer) {
    auto trace = [tracer](const char* format, auto... args) {
        if (tracer != nullptr) {
            tracer->Trace(format, args...);
        }
    };
    squeeze::Header header;
    switch (squeeze::ReadHeader(bytes, size, &header)) {
        case squeeze::HeaderStatus::kOk: break;
        case squeeze::HeaderStatus::kNotSqueezed: trace("\"%hs\" is not squeezed file", file_name); return 1;
        case squeeze::HeaderStatus::kBadVersion:
            trace("\"%hs\" has been squeezed by not supported version of squeeze", file_name);
            return 1;
        case squeeze::HeaderStatus::kBroken: trace("\"%hs\" is broken", file_name); return 1;
        case squeeze::HeaderStatus::kBadChecksum: trace("Error: CRC check failed"); return 1;
    }
    // An archive without content is valid and adds no entries.
    if (header.unpacked_length == 0) {
        return 0;
    }
    auto* stream = static_cast<uint8_t*>(VEXCalloc(allocator, header.unpacked_length));
    if (stream == nullptr) {
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    BufferHolder hold(allocator, stream);
    if (!squeeze::Unpack(bytes + squeeze::kHeaderSize, header.packed_length, stream, header.unpacked_length)) {
        trace("Error: fatal error");
        return 1;
    }
    squeeze::Scramble(stream, header.unpacked_length);

    // NextEntry moves the offset forward, so it has to survive from one round to the next.
    // Reaching kEnd is the only successful way out of the loop.
    size_t offset = 0;
    while (true) {
        squeeze::EntryView view;
        const squeeze::EntryStatus status = squeeze::NextEntry(stream, header.unpacked_length, &offset, &view);
        if (status == squeeze::EntryStatus::kEnd) {
            return 0;
        }
        if (status == squeeze::EntryStatus::kBroken) {
            trace("\"%hs\" is broken", file_name);
            return 1;
        }
        TEString<char> stored(allocator);
        if (stored.Assign(reinterpret_cast<const char*>(view.name), view.name_length) != VEX_OK) {
            return 1;
        }
        // The entry needs its own copy of name and data, because the unpacked stream is freed when
        // this function returns. Until the holder exists, each failing path has to free the entry
        // by hand.
        SqueezeEntry* entry = NewEntry(allocator);
        try {
            if (narrow_fname(allocator, stored.Data(), entry->name) != 0) {
                trace("Error: narrow_fname failed \"%hs\"", stored.Data());
                FreeEntry(allocator, entry);
                return 1;
            }
            if (entry->data.Append(reinterpret_cast<const char*>(view.data), view.data_length) != VEX_OK) {
                throw VEXErrorException(VEX_ERROR_NO_MEMORY);
            }
        } catch (...) {
            FreeEntry(allocator, entry);
            throw;
        }
        SharedSqueezeEntry* holder = MakeSharedEString(allocator, entry);
        if (entries.Insert(entries.Count(), holder)) {
            // The holder owns the entry by now, so releasing it is the whole cleanup.
            ReleaseSharedEString(holder);
            trace("Error: files append failed");
            return 1;
        }
    }
}

// Reads the whole archive into memory before decoding it. Exceptions, including the out-of-memory
// one from unsqueeze_archive, end here and become 1.
int unsqueeze_file(const VEXAllocator* allocator, const char* path, SharedEStringArray& entries, TTracer* tracer) {
    auto trace = [tracer](const char* format, auto... args) {
        if (tracer != nullptr) {
            tracer->Trace(format, args...);
        }
    };
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        trace("Error: failed to open file \"%s\" (%hs)\n", path, std::strerror(errno));
        return 1;
    }
    try {
        TEString<char> name(allocator);
        if (narrow_fname(allocator, path, name) != 0) {
            trace("Error: narrow_fname failed \"%s\" \n", path);
            std::fclose(file);
            return 1;
        }
        wobl::array<char> bytes(allocator);
        if (ReadFile(file, bytes) != VEX_OK) {
            std::fclose(file);
            return 1;
        }
        std::fclose(file);
        // Keeps the catch block from closing the file a second time if decoding throws.
        file = nullptr;
        return unsqueeze_archive(allocator, name.Data(), reinterpret_cast<const uint8_t*>(bytes.data()),
                                 static_cast<size_t>(bytes.size()), entries, tracer);
    } catch (...) {
        if (file != nullptr) {
            std::fclose(file);
        }
        trace("Error: unsqueeze failed");
        return 1;
    }
}

// Decodes every entry before writing, so a broken archive creates no files. A null or empty folder
// leaves the prefix empty and the entry names are used as they are; otherwise "out" and "out/"
// both give "out/a.txt" for the entry "a.txt". A write error stops the loop and leaves the files
// written so far.
int unsqueeze_to_directory(const VEXAllocator* allocator, const char* path, const char* folder, const char* name,
                           TTracer* tracer, TEntryFilter* filter) {
    PrintfTracer fallback;
    if (tracer == nullptr) {
        tracer = &fallback;
    }
    try {
        SharedEStringArray entries(allocator);
        if (unsqueeze_file(allocator, path, entries, tracer) != 0) {
            return 1;
        }
        TEString<char> prefix(allocator);
        if (folder != nullptr && folder[0] != '\0') {
            const size_t length = std::strlen(folder);
            prefix.AppendOrThrow(folder, static_cast<int64_t>(length));
            if (folder[length - 1] != '/' && folder[length - 1] != '\\') {
                prefix.AppendOrThrow("/", 1);
            }
            struct stat status;
            if (stat(folder, &status) != 0) {
                const int code = create_directory_recursive(allocator, folder);
                if (code != VEX_OK) {
                    tracer->Trace("Failed to create output directory \"%s\" (%d) (errno = %d)", folder, code, errno);
                    return 1;
                }
            }
        }
        for (int64_t i = 0; i < entries.Count(); ++i) {
            const SqueezeEntry& entry = entries[i];
            // A given name replaces the stored one for every entry, and the filter sees the
            // replacement. With several accepted entries each overwrites the one before, so the
            // last remains.
            const char* entry_name = name != nullptr && name[0] != '\0' ? name : entry.name.Data();
            if (filter != nullptr && !filter->Accept(entry_name, static_cast<uint64_t>(entry.data.size()))) {
                continue;
            }
            TEString<char> target(allocator);
            target.AppendOrThrow(prefix.Data(), prefix.Length());
            target.AppendOrThrow(entry_name, -1);
            FILE* out = std::fopen(target.Data(), "wb");
            if (out == nullptr) {
                const int error = errno;
                tracer->Trace("failed to open file \"%s\" (%hs) (errno=%d)", target.Data(), std::strerror(error), error);
                return 1;
            }
            const auto size = static_cast<size_t>(entry.data.size());
            // Synced before anyone renames it into place.
            bool ok = (size == 0 || std::fwrite(entry.data.data(), 1, size, out) == size) && std::fflush(out) == 0 &&
                      fsync(fileno(out)) == 0;
            const int error = errno;
            if (std::fclose(out) != 0) {
                ok = false;
            }
            if (!ok) {
                tracer->Trace("failed to save file \"%s\" (%hs) (errno=%d)", target.Data(), std::strerror(error), error);
                return 1;
            }
        }
        return 0;
    } catch (...) {
        tracer->Trace("Error: unsqueeze failed");
        return 1;
    }
}

// Extracts under a temporary name in the destination folder, so the old target is untouched until
// the new content is fully on disk, and the rename stays within one folder. Null arguments and
// failed steps throw; a normal return is always 0.
int unsqueeze_via_remove_rename(const VEXAllocator* allocator, const char* path, const char* folder,
                                const char* file_name, TTracer* tracer) {
    static constexpr const char* kFunction = "unsqueeze_via_remove_rename";
    if (allocator == nullptr || path == nullptr || folder == nullptr || file_name == nullptr) {
        throw VEXErrorException(VEX_ERROR_INVALID_ARGUMENT);
    }
    char temporary_name[96];
    TemporaryName(temporary_name, sizeof temporary_name);
    TEString<char> temporary(allocator);
    TEString<char> target(allocator);
    path_join(folder, temporary_name, temporary);
    path_join(folder, file_name, target);

    if (unsqueeze_to_directory(allocator, path, folder, temporary_name, tracer, nullptr) != 0) {
        // Saved before unlink can change it. The value only selects the log message, as both cases
        // throw the same error.
        const int error = errno;
        unlink(temporary.Data());
        if (error == EACCES) {
            vex_log_error("%hs Can't extract %s, file possibly used by another process. Operation's result may become "
                          "inconsistent. Release file and retry.",
                          kFunction, file_name);
        } else {
            vex_log_error("%hs Can't extract plugin from (%s) to (%s/%s)", kFunction, path, folder, file_name);
        }
        throw VEXErrorException(VEX_ERROR_WRITE);
    }
    // ENOENT is accepted because there may be no earlier target to remove.
    if (std::remove(target.Data()) != 0 && errno != ENOENT) {
        const int error = errno;
        vex_log_error("%hs. Can't remove file (%s). Error:%hs(%d)", kFunction, target.Data(), std::strerror(error),
                      error);
        unlink(temporary.Data());
        throw VEXErrorException(VEX_ERROR_WRITE);
    }
    if (std::rename(temporary.Data(), target.Data()) != 0) {
        const int error = errno;
        unlink(temporary.Data());
        // Counts as success: the temporary file is already gone and whatever stands at the target
        // is kept.
        if (error == EEXIST) {
            vex_log_info("%hs. Plugin (%s) already exists", kFunction, target.Data());
            return 0;
        }
        vex_log_error("%hs. Can't rename plugin from (%s) to (%s). Error:%hs(%d)", kFunction, temporary.Data(),
                      target.Data(), std::strerror(error), error);
        throw VEXErrorException(VEX_ERROR_WRITE);
    }
    return 0;
}

// The buffer has no file name, so it is stored as a single entry under the fixed name "memdata",
// which an extraction without a name of its own will see.
int squeeze_buffer_to_file(const VEXAllocator* allocator, const void* bytes, size_t size, const char* output,
                           TTracer* tracer) {
    PrintfTracer fallback;
    if (tracer == nullptr) {
        tracer = &fallback;
    }
    wobl::array<char> stream(allocator);
    if (AppendEntry(stream, "memdata", static_cast<const char*>(bytes), static_cast<int64_t>(size)) != VEX_OK) {
        tracer->Trace("failed to save file \"%s\" (%hs) (errno=%d)", output, std::strerror(ENOMEM), ENOMEM);
        return 1;
    }
    return WriteSqueezed(stream, output, tracer);
}

// Collects all inputs before WriteSqueezed opens the output, so an unreadable input leaves an
// existing output file as it was. Only the last path component is stored: "a/b.txt" becomes
// "b.txt". Inputs from different folders that share a base name therefore become entries with
// equal names.
int squeeze_files_to_file(const VEXAllocator* allocator, const char* const* paths, size_t count, const char* output,
                          TTracer* tracer) {
    PrintfTracer fallback;
    if (tracer == nullptr) {
        tracer = &fallback;
    }
    try {
        wobl::array<char> stream(allocator);
        for (size_t i = 0; i < count; ++i) {
            FILE* file = std::fopen(paths[i], "rb");
            if (file == nullptr) {
                const int error = errno;
                tracer->Trace("failed to open file \"%s\" (%hs) (errno=%d)", paths[i], std::strerror(error), error);
                return 1;
            }
            wobl::array<char> data(allocator);
            int code;
            // Closes the input before passing the exception on. The outer handler turns only
            // VEXErrorException into 1; other exceptions reach the caller.
            try {
                code = ReadFile(file, data);
            } catch (...) {
                std::fclose(file);
                throw;
            }
            std::fclose(file);
            const char* slash = std::strrchr(paths[i], '/');
            const char* backslash = std::strrchr(paths[i], '\\');
            const char* last = slash > backslash ? slash : backslash;
            const char* name = last != nullptr ? last + 1 : paths[i];
            if (code != VEX_OK || AppendEntry(stream, name, data.data(), data.size()) != VEX_OK) {
                tracer->Trace("failed to open file \"%s\" (%hs) (errno=%d)", paths[i], std::strerror(EIO), EIO);
                return 1;
            }
        }
        return WriteSqueezed(stream, output, tracer);
    } catch (const VEXErrorException& e) {
        tracer->Trace("failed to save file \"%s\" (%hs) (errno=%d)", output, std::strerror(ENOMEM), ENOMEM);
        return 1;
    }
}

}  // namespace vex_sqz
