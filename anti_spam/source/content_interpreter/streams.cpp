/*
 * Reads regular files out of an in-memory archive through libarchive and keeps their bytes in
 * blocks of the host allocator. The constructor opens the archive, then NextFile walks the
 * headers, picks a name, reads the data in chunks into a FileBytes and moves it into a File that
 * the archive owns. The member and total limits are tested before bytes are stored. Fail keeps the
 * error text and drops the handle, which is why later calls give null.
 */
#include "streams.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <clocale>
#include <cstring>
#include <locale.h>
#include <new>
#include <stdexcept>

namespace mime {

// The body is kept as a pointer and not copied, while the name is copied. A null name becomes an
// empty one, because a std::string must not be built from null.
Attachment::Attachment(const char* body, size_t length, const char* file_name)
    : body_(body), length_(length), file_name_(file_name ? file_name : "") {}

// The value range picks one to four bytes. For example U+20AC is below 0x10000 and gives 0xE2,
// 0x82, 0xAC: the top 4 bits, then two groups of 6.
std::string WidePathToUtf8(const wchar_t* path) {
    std::string out;
    for (; *path; ++path) {
        // Where wchar_t is signed, a negative value turns into a huge one here and ends in the
        // last branch.
        const uint32_t c = static_cast<uint32_t>(*path);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c <= 0x10FFFF) {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            return std::string();
        }
    }
    return out;
}

// The source gives up its block, so one destructor alone frees it.
FileBytes::FileBytes(FileBytes&& other) noexcept
    : allocator_(other.allocator_), data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
}

// The fields change after the allocation has succeeded, so a throw leaves the old size and
// capacity in place.
void FileBytes::Reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    void* block = VEXRealloc(allocator_, data_, capacity);
    if (!block) throw std::bad_alloc();
    data_ = static_cast<char*>(block);
    capacity_ = capacity;
}

// The limit steers the growth and does not bound the content; the caller must test the size first.
void FileBytes::Append(const char* bytes, size_t n, size_t limit) {
    if (n > SIZE_MAX - size_) throw std::length_error("basic_string::append");
    const size_t need = size_ + n;
    if (need > capacity_) {
        const size_t doubled = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : capacity_ * 2;
        // Room doubles, starts at 8192 and is capped by the limit, but is never less than needed.
        // With 3 MiB of room and a limit of 4 MiB, doubling asks for 6 MiB and 4 MiB is taken.
        Reserve(std::max(need, std::min(std::max<size_t>(doubled, 8192), std::max(limit, need))));
    }
    std::memcpy(data_ + size_, bytes, n);
    size_ = need;
}

void FileBytes::ShrinkToFit() {
    if (size_ == capacity_ || size_ == 0) return;
    // Shrinking in place cannot fail in practice; a refusal keeps the larger block.
    if (void* block = VEXRealloc(allocator_, data_, size_)) {
        data_ = static_cast<char*>(block);
        capacity_ = size_;
    }
}

Archive::Archive(const Stream& stream, const ArchiveLimits& limits, const VEXAllocator* allocator)
    : limits_(limits), allocator_(allocator) {
    struct archive* a = archive_read_new();
    if (!a) throw std::bad_alloc();
    // The deleter goes in at once, so the handle is freed by a reset as well as by the destructor.
    handle_.reset(a, archive_read_free);
    // Every format, no compression filter; the mtree reader keeps "checkfs" off (its default), so
    // no entry ever reads a local file.
    archive_read_support_format_all(a);
    // An unreadable archive shows at the first NextFile.
    archive_read_open_memory(a, stream.GetData(), stream.GetSize());
}

Archive::~Archive() {
    files_.clear();
    handle_.reset();
}

// The text comes by value because libarchive's message belongs to the handle that is freed below.
File* Archive::Fail(std::string text, std::string* error_out) {
    error_ = std::move(text);
    if (error_out) *error_out = error_;
    handle_.reset();
    return nullptr;
}

namespace {
// Paths are handed out in UTF-8 whatever the host's locale, so names are read under a UTF-8 one.
class Utf8Names {
public:
    Utf8Names() {
        // Built once and kept for the process. If the locale is not available, previous_ stays
        // null and names are read under the current one.
        static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (utf8) previous_ = uselocale(utf8);
    }
    ~Utf8Names() {
        if (previous_) uselocale(previous_);
    }

private:
    locale_t previous_ = static_cast<locale_t>(0);
};
}  // namespace

File* Archive::NextFile(bool skip_data, std::string* error_out) {
    if (error_out) error_out->clear();
    Utf8Names names;
    if (!handle_) return nullptr;
    struct archive* a = handle_.get();

    struct archive_entry* entry = nullptr;
    int r;
    // Directories, links and other special entries are passed over. A warning status also ends the
    // loop and is then handled as an error.
    while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK && archive_entry_filetype(entry) != AE_IFREG) {
    }
    if (r != ARCHIVE_OK) {
        if (r == ARCHIVE_EOF) {
            handle_.reset();
            return nullptr;
        }
        const char* text = archive_error_string(a);
        return Fail(text ? text : "", error_out);
    }

    std::string path;
    if (const char* p = archive_entry_pathname(entry)) {
        path = p;
    } else if (const char* u = archive_entry_pathname_utf8(entry)) {
        path = u;
    } else if (const wchar_t* w = archive_entry_pathname_w(entry)) {
        path = WidePathToUtf8(w);
    }

    FileBytes data(allocator_);
    // A skipped member is still listed, with its path and no bytes, and adds nothing to the total.
    if (skip_data) {
        archive_read_data_skip(a);
    } else {
        // A size declared beyond the caps fails before anything is read; a smaller one sizes the
        // buffer once, so an honest member never needs a second copy while it grows.
        if (archive_entry_size_is_set(entry)) {
            const int64_t declared = archive_entry_size(entry);
            if (declared > 0) {
                const uint64_t want = static_cast<uint64_t>(declared);
                // With 13 MiB already taken and a total limit of 16 MiB, a member declaring 4 MiB
                // fails here.
                if (want > limits_.max_member_bytes || total_bytes_ + want > limits_.max_total_bytes)
                    return Fail(kMemberTooLarge, error_out);
                data.Reserve(static_cast<size_t>(want));
            }
        }
        char chunk[8192];
        for (;;) {
            const la_ssize_t n = archive_read_data(a, chunk, sizeof chunk);
            if (n == 0) break;
            if (n < 0) {
                // A damaged member must not pass for a complete one.
                const char* text = archive_error_string(a);
                return Fail(text ? text : "", error_out);
            }
            // The declared size may be absent or too low, so the limits are tested again on the
            // real count, before the chunk is stored.
            const uint64_t size = data.size() + static_cast<uint64_t>(n);
            if (size > limits_.max_member_bytes || total_bytes_ + size > limits_.max_total_bytes)
                return Fail(kMemberTooLarge, error_out);
            data.Append(chunk, static_cast<size_t>(n), static_cast<size_t>(limits_.max_member_bytes));
        }
        data.ShrinkToFit();
    }
    total_bytes_ += data.size();

    // The list holds shared pointers, so the returned address stays good when the vector grows.
    files_.push_back(std::make_shared<File>(std::move(data), std::move(path)));
    return files_.back().get();
}

}  // namespace mime
