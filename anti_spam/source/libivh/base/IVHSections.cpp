/*
 * Checks, creates and edits stored sections that begin with a 24-byte header, and keeps arrays of
 * 16-byte digests in them. A load passes through CheckSection before the object takes its view of
 * the bytes after the header; the digest class then checks the count and points its entry array
 * into that same memory. After Append or Sort the header is out of date until WriteHeader runs,
 * whereas Merge writes the count and digest itself. Methods return 0 or a code and put their
 * answers in output parameters.
 */
#include "IVHSections.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <typeinfo>

#include "DIdavo/digest_utils.h"
#include "DIdavo/vex_log.h"

namespace ivh {

namespace {

uint32_t ReadBigEndian(const uint8_t* bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

void WriteBigEndian(uint8_t* bytes, uint32_t value) {
    bytes[0] = static_cast<uint8_t>(value >> 24);
    bytes[1] = static_cast<uint8_t>(value >> 16);
    bytes[2] = static_cast<uint8_t>(value >> 8);
    bytes[3] = static_cast<uint8_t>(value);
}

uint32_t ReadLittleEndian(const uint8_t* bytes) {
    return uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 24);
}

// The first step of every load: the stored section exists, is readable and is intact.
int CheckSection(fstorage* storage, uint32_t id, uint32_t access, fstorage_section** out) {
    if (id == 0)
        return kSectionInvalidArgument;
    if ((access & kAccessRead) == 0)
        return kSectionNotReadable;
    if (storage == nullptr)
        return kSectionDamaged;
    fstorage_section* section = fstorage_find_section(storage, id);
    if (section == nullptr)
        return kSectionAbsent;
    if (fstorage_load_section(storage, id) != 0)
        return kSectionStorageFailed;
    const auto* bytes = static_cast<const uint8_t*>(fstorage_section_get_data(section));
    const uint64_t size = fstorage_section_get_size(section);
    // This must precede the reads below, which touch the first 24 bytes, and it keeps the size
    // subtraction from wrapping.
    if (bytes == nullptr || size < kSectionHeaderSize)
        return kSectionDamaged;
    if (ReadLittleEndian(bytes) != kSectionMagic) {
        vex_log_error("Wrong magic number for section 0x%x. Data corrupted.", id);
        return kSectionDamaged;
    }
    unsigned char digest[kDigestSize];
    // The digest sits at offset 8, after the magic and the count, and covers only the bytes from
    // offset 24 on. A changed count therefore passes here and is left to the section's own Load to
    // check.
    md5_buffer(bytes + kSectionHeaderSize, static_cast<size_t>(size - kSectionHeaderSize), digest);
    if (std::memcmp(digest, bytes + 8, kDigestSize) != 0) {
        vex_log_error("Invalid md5 checksum for data in section 0x%x. Data corrupted", id);
        return kSectionDamaged;
    }
    *out = section;
    return 0;
}

}  // namespace

uint32_t SectionOfKind(uint32_t kind) {
    switch (kind) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 7:
            return 0x5b0000;
        case 8:
            return 0x5b0004;
        case 9:
            return 0x5b0007;
        case 10:
            return 0x5b0019;
        case 11:
            return 0x5b0011;
        case 12:
            return 0x5b0020;
        case 13:
            return 0x5b0017;
        default:
            // Kinds 21 to 29 map to consecutive ids: 21 gives 0x5b0030 and 29 gives 0x5b0038.
            // Kinds such as 5, 6 or 20 give 0.
            return kind >= 21 && kind <= 29 ? kind + 0x5b001b : 0;
    }
}

void WriteSectionHeader(uint8_t* header, uint32_t count, const uint8_t* payload, uint64_t payload_size) {
    const uint8_t magic[4] = {0xAF, 0x76, 0x14, 0x19};
    std::memcpy(header, magic, 4);
    WriteBigEndian(header + 4, count);
    md5_buffer(payload, static_cast<size_t>(payload_size), header + 8);
}

// ---- the common part ----

void IVHAbstractSection::RefreshView() {
    // Cleared first, so that unusable data leaves the view null and not on old memory. A bare
    // header gives a non-null data_ with size_ 0, which marks a valid empty section.
    data_ = nullptr;
    size_ = 0;
    if (section_ == nullptr)
        return;
    auto* bytes = static_cast<const uint8_t*>(fstorage_section_get_data(section_));
    const uint64_t size = fstorage_section_get_size(section_);
    if (bytes == nullptr || size < kSectionHeaderSize)
        return;
    data_ = bytes + kSectionHeaderSize;
    size_ = size - kSectionHeaderSize;
}

int IVHAbstractSection::Load(bool) {
    fstorage_section* section = nullptr;
    if (const int rc = CheckSection(storage_, id_, access_, &section); rc != 0)
        return rc;
    section_ = section;
    RefreshView();
    return data_ != nullptr ? 0 : kSectionDamaged;
}

int IVHAbstractSection::Create() {
    if ((access_ & kAccessWrite) == 0)
        return kSectionNotWritable;
    fstorage_section* section = storage_ != nullptr ? fstorage_section_create(storage_, id_) : nullptr;
    if (section == nullptr)
        return kSectionStorageFailed;
    if (fstorage_section_realloc(section, kSectionHeaderSize) != 0)
        return kSectionNoMemory;
    auto* bytes = static_cast<uint8_t*>(fstorage_section_get_data(section));
    if (bytes == nullptr)
        return kSectionNoMemory;
    // The header gets the digest of an empty payload so that it passes the check in Load. Load is
    // virtual, so a digest section also sets its entry pointer and count there. It needs read
    // access too: with kAccessWrite alone, Create ends in kSectionNotReadable.
    WriteSectionHeader(bytes, 0, nullptr, 0);
    section_ = section;
    return Load(true);
}

int IVHAbstractSection::UpdateData(const uint8_t** bytes, uint64_t* size) const {
    *bytes = nullptr;
    *size = 0;
    fstorage_section* stored = storage_ != nullptr ? fstorage_find_section(storage_, id_) : nullptr;
    if (stored != nullptr)
        fstorage_load_section(storage_, id_);
    const uint64_t length = stored != nullptr ? fstorage_section_get_size(stored) : 0;
    if (length == 0 || fstorage_section_get_data(stored) == nullptr) {
        vex_log_info("No update available");
        return 1;
    }
    // A section that failed its own check is as unusable as a cut one.
    if (length < kSectionHeaderSize || data_ == nullptr) {
        vex_log_error("Section corrupted");
        return kSectionStorageFailed;
    }
    if (size_ == 0) {
        vex_log_info("No update available");
        return 1;
    }
    *bytes = data_;
    *size = size_;
    return 0;
}

bool IVHAbstractSection::IsLoaded() const {
    return section_ != nullptr && id_ != 0 && fstorage_section_get_size(section_) != 0;
}

int IVHAbstractSection::GetId(uint32_t* id) const {
    if (section_ == nullptr)
        return kSectionDamaged;
    if ((access_ & kAccessRead) == 0)
        return kSectionNotReadable;
    *id = id_;
    return 0;
}

// ---- digest sections ----

int IVHBaseMD5Section::Load(bool build) {
    if (const int rc = IVHAbstractSection::Load(build); rc != 0)
        return rc;
    const auto* header = static_cast<const uint8_t*>(fstorage_section_get_data(section_));
    const uint32_t count = ReadBigEndian(header + 4);
    // The count is the header's word: one that the data cannot hold is a damaged section.
    if (count > size_ / kDigestSize) {
        vex_log_error("Wrong entry count %u for section 0x%x. Data corrupted", count, id_);
        // The base Load has already set the section and its view, so they are taken back here;
        // Find, Sort and Merge then answer kSectionDamaged.
        section_ = nullptr;
        data_ = nullptr;
        size_ = 0;
        return kSectionDamaged;
    }
    // entries_ aliases the stored bytes, even in a read-only section, so each method that changes
    // them has to test kAccessWrite itself.
    entries_ = const_cast<uint8_t*>(data_);
    count_ = count;
    return 0;
}

bool IVHBaseMD5Section::IsLoaded() const {
    // Stricter than Load: an intact section with no entries loads with 0 yet reports false here.
    return IVHAbstractSection::IsLoaded() && entries_ != nullptr && count_ != 0;
}

int IVHBaseMD5Section::WriteHeader() {
    if ((access_ & kAccessWrite) == 0)
        return kSectionNotWritable;
    if (section_ == nullptr || entries_ == nullptr)
        return kSectionDamaged;
    auto* header = static_cast<uint8_t*>(fstorage_section_get_data(section_));
    // The digest covers the entries as they now stand, so this call belongs after the last Append
    // or Sort.
    WriteSectionHeader(header, count_, entries_, static_cast<uint64_t>(count_) * kDigestSize);
    return 0;
}

int IVHBaseMD5Section::Append(const uint8_t* entries, uint32_t count) {
    if ((access_ & kAccessWrite) == 0)
        return kSectionNotWritable;
    if (section_ == nullptr) {
        if (const int rc = Create(); rc != 0)
            return rc;
        if (section_ == nullptr)
            return kSectionDamaged;
    }
    // Computed in 64 bits so that a large count cannot wrap. With 3 entries stored and 2 added, 24
    // + 16 * 5 = 104 bytes are needed, and the new ones start at data offset 48.
    const uint64_t needed = kSectionHeaderSize + static_cast<uint64_t>(kDigestSize) * (uint64_t{count_} + count);
    if (fstorage_section_get_size(section_) < needed) {
        if (fstorage_section_realloc(section_, static_cast<size_t>(needed)) != 0)
            return kSectionNoMemory;
        // The realloc may move the block, so data_ is read again before entries_ is derived from
        // it; pointers from an earlier entry() call must not be used past this point.
        RefreshView();
        if (data_ == nullptr)
            return kSectionNoMemory;
    }
    entries_ = const_cast<uint8_t*>(data_);
    std::memcpy(entries_ + static_cast<size_t>(count_) * kDigestSize, entries, static_cast<size_t>(count) * kDigestSize);
    count_ += count;
    return 0;
}

int IVHBaseMD5Section::Sort() {
    if (section_ == nullptr || entries_ == nullptr)
        return kSectionDamaged;
    if ((access_ & kAccessWrite) == 0)
        return kSectionNotWritable;
    // memcmp compares bytes as unsigned, the same order that IsSorted, Find and Merge rely on.
    // Moving entries outdates the header digest, so WriteHeader must follow.
    std::qsort(entries_, count_, kDigestSize, [](const void* a, const void* b) { return std::memcmp(a, b, kDigestSize); });
    return 0;
}

int IVHBaseMD5Section::IsSorted(bool* sorted) const {
    if (section_ == nullptr || entries_ == nullptr)
        return kSectionDamaged;
    if ((access_ & kAccessRead) == 0)
        return kSectionNotReadable;
    *sorted = true;
    for (uint32_t i = 1; i < count_ && *sorted; ++i)
        *sorted = std::memcmp(entry(i - 1), entry(i), kDigestSize) <= 0;
    return 0;
}

int IVHBaseMD5Section::Find(const uint8_t* key, bool* found, bool sorted) const {
    if (section_ == nullptr || entries_ == nullptr)
        return kSectionDamaged;
    if ((access_ & kAccessRead) == 0)
        return kSectionNotReadable;
    *found = false;
    // Without this return, count_ - 1 below would wrap to 0xFFFFFFFF.
    if (count_ == 0)
        return 0;
    uint32_t lo = 0;
    uint32_t hi = count_ - 1;
    if (sorted && count_ > 1) {
        // Narrows the range until lo and hi are neighbours and leaves both to the scan below. With
        // 5 entries and a key equal to the last, lo goes 0, 2, 3 while hi stays 4, then entries 3
        // and 4 are compared. Without the sorted flag the scan covers all entries; setting it on
        // unsorted data can miss a stored key.
        while (lo + 1 < hi) {
            const uint32_t mid = (lo + hi) / 2;
            const int order = std::memcmp(entry(mid), key, kDigestSize);
            if (order == 0) {
                *found = true;
                return 0;
            }
            (order < 0 ? lo : hi) = mid;
        }
    }
    for (uint32_t i = lo; i <= hi && !*found; ++i)
        *found = std::memcmp(entry(i), key, kDigestSize) == 0;
    return 0;
}

int IVHBaseMD5Section::Search(const IVHSignatureEntry* request, bool* found, IVHSignatureEntry* result, bool sorted) {
    if (request == nullptr || found == nullptr)
        return kSectionInvalidArgument;
    *found = false;
    // A digest shorter than its 16 bytes cannot be stored here.
    if (request->data == nullptr || request->length < kDigestSize)
        return 0;
    // Only the first 16 bytes of the request are compared, though the copy returned below has the
    // request's full length.
    if (const int rc = Find(request->data, found, sorted); rc != 0)
        return rc;
    if (*found && result != nullptr) {
        auto* copy = static_cast<uint8_t*>(VEXMalloc(allocator_, static_cast<size_t>(request->length)));
        if (copy == nullptr)
            return kSectionNoMemory;
        std::memcpy(copy, request->data, static_cast<size_t>(request->length));
        *result = IVHSignatureEntry{copy, request->length, request->kind, request->frame_index};
    }
    return 0;
}

int IVHBaseMD5Section::CompileFromSection(IVHAbstractSection* source) {
    auto* digests = dynamic_cast<IVHBaseMD5Section*>(source);
    if (digests == nullptr) {
        vex_log_error("Wrong section specified");
        return kSectionDamaged;
    }
    // With one add list and no remove list, this section ends up with the source's distinct
    // digests; its former entries are not carried over.
    return Merge(nullptr, 0, &digests, 1);
}

int IVHBaseMD5Section::Merge(IVHBaseMD5Section* const* remove, uint32_t remove_count, IVHBaseMD5Section* const* add,
                             uint32_t add_count) {
    // Builds the sorted union of the add lists, less what the remove lists take out, and replaces
    // this section's contents with it. Its own entries survive only if it is itself in add.
    if (section_ == nullptr || entries_ == nullptr)
        return kSectionDamaged;
    if (remove_count > 63 || add_count > 63)
        return kSectionInvalidArgument;
    if ((access_ & kAccessWrite) == 0)
        return kSectionNotWritable;
    auto ensure_sorted = [](IVHBaseMD5Section* list) {
        bool sorted = false;
        if (const int rc = list->IsSorted(&sorted); rc != 0)
            return rc;
        // An unsorted input is sorted in place, so it needs write access as well as the read
        // access IsSorted asks for.
        return sorted ? 0 : list->Sort();
    };
    if (const int rc = ensure_sorted(this); rc != 0)
        return rc;
    uint64_t total = count_;
    for (IVHBaseMD5Section* const* lists : {add, remove}) {
        const uint32_t n = lists == add ? add_count : remove_count;
        for (uint32_t i = 0; i < n; ++i) {
            if (lists[i] == nullptr)
                return kSectionInvalidArgument;
            if (const int rc = ensure_sorted(lists[i]); rc != 0)
                return rc;
            total += lists[i]->count_;
        }
    }
    // An upper bound, as repeats and removed entries take no room; the extra byte keeps the
    // request above zero for empty lists.
    auto* output = static_cast<uint8_t*>(VEXMalloc(allocator_, static_cast<size_t>(total * kDigestSize) + 1));
    if (output == nullptr)
        return kSectionNoMemory;
    uint32_t add_at[64] = {};
    uint32_t remove_at[64] = {};
    uint64_t written = 0;
    for (;;) {
        const uint8_t* candidate = nullptr;
        int chosen = -1;
        // Each round finds the smallest digest at the heads of the add lists. Going from the last
        // list down and replacing the candidate only on a strictly smaller head makes chosen the
        // highest index holding that digest; equal heads in lower lists are skipped.
        for (int i = static_cast<int>(add_count) - 1; i >= 0; --i) {
            while (add_at[i] < add[i]->count_) {
                const uint8_t* head = add[i]->entry(add_at[i]);
                const int order = candidate != nullptr ? std::memcmp(head, candidate, kDigestSize) : -1;
                if (order == 0) {
                    ++add_at[i];  // a repeat of the candidate
                    continue;
                }
                if (order < 0) {
                    candidate = head;
                    chosen = i;
                }
                break;
            }
        }
        if (candidate == nullptr)
            break;
        // Steps over the candidate's repeats in its own list, so the output holds each digest at
        // most once.
        do {
            ++add_at[chosen];
        } while (add_at[chosen] < add[chosen]->count_ &&
                 std::memcmp(add[chosen]->entry(add_at[chosen]), candidate, kDigestSize) == 0);
        bool left_out = false;
        for (uint32_t i = 0; i < remove_count && !left_out; ++i) {
            // Candidates come in rising order, so a remove cursor never has to go back.
            while (remove_at[i] < remove[i]->count_ &&
                   std::memcmp(remove[i]->entry(remove_at[i]), candidate, kDigestSize) < 0)
                ++remove_at[i];
            // List indexes act as successive steps: a digest last added in list 2 is dropped when
            // remove list 2 or 3 has it, but kept when only remove list 1 does.
            left_out = remove_at[i] < remove[i]->count_ &&
                       std::memcmp(remove[i]->entry(remove_at[i]), candidate, kDigestSize) == 0 &&
                       static_cast<int>(i) >= chosen;
        }
        if (!left_out)
            std::memcpy(output + written++ * kDigestSize, candidate, kDigestSize);
    }
    const uint64_t bytes = written * kDigestSize;
    // The inputs have been read in full by now, so this section may be one of them; pointers into
    // its old bytes end here.
    if (fstorage_section_realloc(section_, static_cast<size_t>(kSectionHeaderSize + bytes)) != 0) {
        VEXFree(allocator_, output);
        return kSectionNoMemory;
    }
    RefreshView();
    auto* header = static_cast<uint8_t*>(fstorage_section_get_data(section_));
    if (header == nullptr || data_ == nullptr) {
        VEXFree(allocator_, output);
        return kSectionNoMemory;
    }
    entries_ = const_cast<uint8_t*>(data_);
    count_ = static_cast<uint32_t>(written);
    std::memcpy(entries_, output, static_cast<size_t>(bytes));
    WriteBigEndian(header + 4, count_);
    md5_buffer(entries_, static_cast<size_t>(bytes), header + 8);
    VEXFree(allocator_, output);
    return 0;
}

}  // namespace ivh
