/*
 * Serves signature lookups straight from stored search structures, and builds those structures
 * from the raw signature lists of update sections. Searching reads the stored image into a trie or
 * machine once and then runs the request against it. Kinds 12 and 13 first turn each contour of
 * the request into a class number through the shared classifier section, so that section must be
 * loadable before they can answer. Compiling goes the other way: a reader fills a fresh structure
 * from the update's records, and only when all of them were accepted does its image replace the
 * target section's data behind a new header.
 */
#include "IVHTreeSections.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"

namespace ivh {

namespace {

// Reads the low byte first, one byte at a time, so the address needs no alignment and the host's
// byte order does not matter: 03 00 00 00 gives 3.
uint32_t ReadU32(const uint8_t* at) {
    return uint32_t{at[0]} | (uint32_t{at[1]} << 8) | (uint32_t{at[2]} << 16) | (uint32_t{at[3]} << 24);
}

template <class T, class... Args>
Owned<T> Make(const VEXAllocator* allocator, Args&&... args) {
    // The deleter carries the same allocator that made the object, so the object goes back to
    // where it came from.
    return Owned<T>(vex::NewOrThrow<T>(allocator, std::forward<Args>(args)...), AllocatorDelete<T>{allocator});
}

// Replaces the section's data with a header and the structure's serialised image.
int WriteStructure(fstorage_section* section, ISerialize& structure) {
    // The size is asked before the section is resized, because header and image must fit in one
    // block; a negative size is refused before it can be cast to size_t.
    const int64_t image = structure.GetSerializedSize();
    if (section == nullptr || image < 0 ||
        fstorage_section_realloc(section, static_cast<size_t>(kSectionHeaderSize + image)) != 0 ||
        fstorage_section_get_data(section) == nullptr) {
        vex_log_error("Error while resizing section");
        return kSectionStorageFailed;
    }
    // The data pointer is fetched again after the resize, and a serialiser that writes a different
    // number of bytes than it announced counts as a failure.
    auto* bytes = static_cast<uint8_t*>(fstorage_section_get_data(section));
    if (image > 0 && structure.Serialize(bytes + kSectionHeaderSize) != image) {
        vex_log_error("Error while resizing section");
        return kSectionStorageFailed;
    }
    // The header comes last because it is made from the image bytes, which must already be in
    // place.
    WriteSectionHeader(bytes, 0, bytes + kSectionHeaderSize, static_cast<uint64_t>(image));
    return 0;
}

// Records {u32 n; n elements of `width` bytes} while more than 4 bytes remain; each is one key.
template <class Insert>
int ReadKeyRecords(const uint8_t* bytes, uint64_t size, uint32_t width, const char* damaged, Insert&& insert) {
    // The offset never passes the size, so the subtraction cannot wrap. With a width of 4, a
    // record with n = 2 takes 4 + 8 = 12 bytes. Four or fewer bytes left at the end are ignored,
    // so a closing record with n = 0 is not read.
    uint64_t at = 0;
    while (size - at > 4) {
        const uint64_t n = ReadU32(bytes + at);
        at += 4;
        // n is held in 64 bits, so multiplying even the largest 32-bit count by the width cannot
        // overflow and slip past this check.
        if (n * width > size - at) {
            vex_log_error("%hs", damaged);
            return 2;
        }
        if (const int rc = insert(bytes + at, n); rc != 0)
            return rc;
        at += n * width;
    }
    return 0;
}

// The length is in bytes for every trie, including the one whose elements are ints; callers take
// -1 as no match.
int32_t SearchTrie(ISearch& trie, const void* key, uint64_t length) {
    return trie.Search(SearchEntry{key, length});
}

// A found key's number as the result: one 32-bit value.
int NumberResult(const VEXAllocator* allocator, const IVHSignatureEntry& request, int32_t number,
                 IVHSignatureEntry* result) {
    // A caller may pass no result when it only wants the found flag, which is already set by then;
    // nothing is allocated in that case.
    if (result == nullptr)
        return 0;
    auto* bytes = static_cast<uint8_t*>(VEXMalloc(allocator, 4));
    if (bytes == nullptr)
        return kSectionNoMemory;
    // The four bytes come from the allocator and pass to the caller, who has to free them.
    std::memcpy(bytes, &number, 4);
    *result = IVHSignatureEntry{bytes, 4, request.kind, request.frame_index};
    return 0;
}

// Compiles an update section of the same class into the target section: the reader fills the
// structure from the update's records, which then replaces the target's data.
template <class Own, class Read>
int CompileUpdate(IVHAbstractSection* source, fstorage_section* target, ISerialize& built, Read&& read) {
    // A null source and a section of another class both end here, since the cast gives null for
    // either.
    auto* update = dynamic_cast<Own*>(source);
    if (update == nullptr) {
        vex_log_error("Wrong section specified");
        return kSectionDamaged;
    }
    const uint8_t* bytes = nullptr;
    uint64_t size = 0;
    // A negative code is an error and is passed on; a positive one ends the work with 0 and leaves
    // the target as it was.
    if (const int rc = update->UpdateData(&bytes, &size); rc != 0)
        return rc < 0 ? rc : 0;
    // The reader's own codes, such as 2 for a damaged record and 3 for a refused key, are all
    // reported as one failure. The target has not been touched yet, so its old data stays.
    if (read(bytes, size) != 0) {
        vex_log_error("Error while compiling from section");
        return kSectionStorageFailed;
    }
    return WriteStructure(target, built);
}

// Reads a trie's stored image from the section's view, once.
template <class Trie>
int ReadTrie(Trie& trie, bool* loaded, const uint8_t* data, uint64_t size, const char* failure) {
    // An empty section is no error: nothing is read and the flag stays clear.
    if (*loaded || size == 0)
        return 0;
    *loaded = true;
    // A missing root, 0 bytes read and -1 are each taken as an image that could not be opened.
    const int64_t read = trie.Deserialize(data, static_cast<size_t>(size));
    if (trie.root() == nullptr || read == 0 || read == -1) {
        vex_log_error("%hs", failure);
        return kSectionNotFound;
    }
    return 0;
}

}  // namespace

// ---- classifier ----

IVHClassifierSection::IVHClassifierSection(const VEXAllocator* allocator, fstorage* storage, uint32_t id,
                                           uint32_t access)
    : IVHAbstractClassifySection(allocator, storage, id, access),
      trie_(Make<IVHTrieTree<ZAR::segment_info>>(allocator, allocator, id, true)) {}

// Answers as a miss with code 0 instead of an error, so a caller that searches this section like
// the others carries on; the result entry is left alone.
int IVHClassifierSection::Search(const IVHSignatureEntry*, bool* found, IVHSignatureEntry*, bool) {
    vex_log_info("Classifier section must not be used to search IVH signatures. Use Classify method");
    if (found != nullptr)
        *found = false;
    return 0;
}

int IVHClassifierSection::SetConfig(const IVHConfig* config) {
    if (config == nullptr)
        return kSectionInvalidArgument;
    // The one classifier parameter serves as both the distance and the length tolerance.
    trie_->SetTolerances(config->classifier_param, config->classifier_param);
    return 0;
}

// Gives -1 with code 0 both for an empty section and for a contour without a class, so callers
// must look at the number as well as the code.
int IVHClassifierSection::Classify(const uint8_t* codes, uint32_t length, int32_t* number) {
    if (codes == nullptr || number == nullptr)
        return kSectionInvalidArgument;
    *number = -1;
    if (size_ == 0)
        return 0;
    // The image is read on the first call, and other threads wait until it is done. The outcome is
    // kept in a member because the block runs once, and later callers need the same error code.
    // The local flag is always false here, as call_once already does its job.
    std::call_once(read_once_, [this] {
        bool loaded = false;
        read_result_ = ReadTrie(*trie_, &loaded, data_, size_, "Can't open lexems section");
    });
    if (read_result_ != 0)
        return read_result_;
    *number = SearchTrie(*trie_, codes, length);
    return 0;
}

int IVHClassifierSection::CompileFromSection(IVHAbstractSection* source) {
    // Keys go into a separate trie, so compiling does not disturb the one this section searches
    // with.
    IVHTrieTree<ZAR::segment_info> built(allocator_, id_, false);
    return CompileUpdate<IVHClassifierSection>(source, section_, built, [&](const uint8_t* bytes, uint64_t size) {
        // The width is 1 because each segment code is one byte, so the record's count is also the
        // key's length in bytes.
        return ReadKeyRecords(bytes, size, 1, "IVH lexems. Possible data corruption",
                              [&](const uint8_t* key, uint64_t n) { return built.Insert(SearchEntry{key, n}) < 0 ? 3 : 0; });
    });
}

// ---- kind 10 ----

IVH10Section::IVH10Section(const VEXAllocator* allocator, fstorage* storage, uint32_t id, uint32_t access)
    : IVHAbstractSection(allocator, storage, id, access), trie_(Make<IVHTrieTree<char>>(allocator, allocator, id, true)) {}

// With build set the trie is read at once; otherwise that waits for the first Search. The base's
// Load must come first because it prepares the data the trie is read from.
int IVH10Section::Load(bool build) {
    if (const int rc = IVHAbstractSection::Load(build); rc != 0)
        return rc;
    return build ? ReadTrie(*trie_, &loaded_, data_, size_, "Can't open IVH10 tree") : 0;
}

int IVH10Section::SetConfig(const IVHConfig* config) {
    if (config == nullptr)
        return kSectionDamaged;
    trie_->SetTolerances(config->kind10_distance_percent, config->kind10_length_percent);
    return 0;
}

int IVH10Section::Search(const IVHSignatureEntry* request, bool* found, IVHSignatureEntry* result, bool) {
    if (request == nullptr || found == nullptr)
        return kSectionDamaged;
    *found = false;
    if (size_ == 0)
        return 0;
    // Covers a section that was loaded without building; when the trie has been read before, this
    // returns at once.
    if (const int rc = ReadTrie(*trie_, &loaded_, data_, size_, "Can't open IVH10 tree"); rc != 0)
        return rc;
    const int32_t number = SearchTrie(*trie_, request->data, request->length);
    if (number == -1)
        return 0;
    *found = true;
    return NumberResult(allocator_, *request, number, result);
}

int IVH10Section::CompileFromSection(IVHAbstractSection* source) {
    IVHTrieTree<char> built(allocator_, id_, false);
    return CompileUpdate<IVH10Section>(source, section_, built, [&](const uint8_t* bytes, uint64_t size) {
        static const char digits[] = "0123456789abcdef";
        // The shared record reader does not fit here, because the count is in hexadecimal digits
        // while the data is packed two to a byte.
        uint64_t at = 0;
        while (size - at > 4) {
            const uint64_t n = ReadU32(bytes + at);
            at += 4;
            // Rounds up for an odd count: 3 digits take (3 + 1) / 2 = 2 bytes.
            const uint64_t packed = (n + 1) / 2;
            if (packed > size - at)
                return 2;
            // Space is reserved only after the check above, so a damaged count cannot ask for more
            // than about twice the section's size.
            std::string text;
            text.reserve(static_cast<size_t>(n));
            for (uint64_t i = 0; i < n; ++i) {
                // Even positions take the high half and odd ones the low half: AB C0 with n = 3
                // gives "abc", and the last half byte is ignored.
                const uint8_t byte = bytes[at + i / 2];
                text += digits[i % 2 == 0 ? byte >> 4 : byte & 15];
            }
            if (built.Insert(SearchEntry{text.data(), text.size()}) < 0)
                return 3;
            at += packed;
        }
        return 0;
    });
}

// ---- kind 12 ----

IVH12Section::IVH12Section(const VEXAllocator* allocator, fstorage* storage, uint32_t id, uint32_t access,
                           IVHAbstractClassifySection* classifier)
    : IVHAbstractSection(allocator, storage, id, access),
      trie_(Make<IVHTrieTree<int>>(allocator, allocator, id, true)),
      classifier_(classifier) {}

int IVH12Section::Load(bool build) {
    if (const int rc = IVHAbstractSection::Load(build); rc != 0)
        return rc;
    // The classifier is shared with other sections, so it is loaded here only when nobody has done
    // so yet.
    if (classifier_ != nullptr && !classifier_->IsLoaded())
        if (const int rc = classifier_->Load(build); rc != 0)
            return rc;
    return build ? ReadTrie(*trie_, &loaded_, data_, size_, "Can't open IVH12 samples") : 0;
}

int IVH12Section::SetConfig(const IVHConfig* config) {
    if (config == nullptr)
        return kSectionInvalidArgument;
    trie_->SetTolerances(config->kind12_distance_percent, config->kind12_length_percent);
    return 0;
}

// The request is a run of records, each a 32-bit count followed by that many segment codes. Every
// contour becomes one class number, and the sequence of numbers, in request order, is the key:
// contours of classes 1 and 2 give {1, 2}, 8 bytes.
int IVH12Section::Search(const IVHSignatureEntry* request, bool* found, IVHSignatureEntry* result, bool) {
    if (request == nullptr || found == nullptr)
        return kSectionInvalidArgument;
    *found = false;
    if (size_ == 0)
        return 0;
    if (classifier_ == nullptr)
        return kSectionSearchFailed;
    if (const int rc = ReadTrie(*trie_, &loaded_, data_, size_, "Can't open IVH12 samples"); rc != 0)
        return rc;
    std::vector<int32_t> numbers;
    const uint8_t* at = request->data;
    uint64_t left = request->data != nullptr ? request->length : 0;
    while (left >= 4) {
        const uint32_t n = ReadU32(at);
        // At least four bytes are left here, so the subtraction cannot wrap, and the comparison is
        // made in 64 bits.
        if (uint64_t{n} > left - 4)
            break;  // a record past the request's end is not read
        int32_t number = -1;
        if (const int rc = classifier_->Classify(at + 4, n, &number); rc != 0)
            return rc;
        // An unknown contour stays in the sequence as -1, so the ones after it keep their
        // positions.
        numbers.push_back(number);
        at += 4 + n;
        left -= 4 + uint64_t{n};
    }
    const int32_t number = SearchTrie(*trie_, numbers.data(), numbers.size() * sizeof(int32_t));
    if (number == -1)
        return 0;
    *found = true;
    return NumberResult(allocator_, *request, number, result);
}

int IVH12Section::CompileFromSection(IVHAbstractSection* source) {
    if (dynamic_cast<IVH12Section*>(source) != nullptr)
        vex_log_debug("Compiling IVH12 section");
    IVHTrieTree<int> built(allocator_, id_, false);
    return CompileUpdate<IVH12Section>(source, section_, built, [&](const uint8_t* bytes, uint64_t size) {
        return ReadKeyRecords(bytes, size, 4, "IVH Samples. Possible buffer corruption",
                              [&](const uint8_t* key, uint64_t n) {
                                  // The count is in class numbers while the trie wants bytes, so n
                                  // = 2 gives a key of 8 bytes, the same measure Search uses.
                                  return built.Insert(SearchEntry{key, n * 4}) < 0 ? 3 : 0;
                              });
    });
}

// ---- kind 13 ----

IVH13Section::IVH13Section(const VEXAllocator* allocator, fstorage* storage, uint32_t id, uint32_t access,
                           IVHAbstractClassifySection* classifier)
    : IVHAbstractSection(allocator, storage, id, access),
      machine_(Make<IVH13FiniteMachine>(allocator, allocator, id)),
      m_classifier(classifier) {}

int IVH13Section::Load(bool build) {
    if (const int rc = IVHAbstractSection::Load(build); rc != 0)
        return rc;
    if (m_classifier != nullptr && !m_classifier->IsLoaded())
        if (const int rc = m_classifier->Load(build); rc != 0)
            return rc;
    if (!build || loaded_ || size_ == 0)
        return 0;
    // Search calls Load each time, and this flag keeps the machine from being read again.
    loaded_ = true;
    try {
        // Reading can fail by returning 0 or by throwing; both become the same code, so callers
        // see these exceptions only in the log.
        if (machine_->Deserialize(data_, static_cast<size_t>(size_)) == 0) {
            vex_log_error("Can't open IVH13 machine");
            return kSectionSearchFailed;
        }
    } catch (const VEXErrorException& e) {
        vex_log_error("%hs: VEXErrorException: %hs", "Load", e.what());
        return kSectionSearchFailed;
    } catch (const std::exception& e) {
        vex_log_error("%hs: std::exception: %hs", "Load", e.what());
        return kSectionSearchFailed;
    }
    return 0;
}

int IVH13Section::SetConfig(const IVHConfig* config) {
    if (config == nullptr)
        return kSectionInvalidArgument;
    // The value is kept in the section too, because CompileFromSection makes a new machine and has
    // to give it the same tolerance.
    tolerance_ = config->kind13_tolerance;
    machine_->m_tolerance = tolerance_;
    return 0;
}

// Contours become (x, y, class) parts, which are sorted and run through the machine. The result
// lists each signature in the match context with its number of matches.
int IVH13Section::Search(const IVHSignatureEntry* request, bool* found, IVHSignatureEntry* result, bool) {
    if (m_classifier == nullptr) {
        vex_log_error("m_classifier is NULL");
        return kSectionSearchFailed;
    }
    if (request == nullptr || found == nullptr)
        return kSectionInvalidArgument;
    *found = false;
    if (size_ == 0)
        return 0;
    if (!m_classifier->IsLoaded())
        if (const int rc = m_classifier->Load(true); rc != 0)
            return rc;
    if (const int rc = Load(true); rc != 0)
        return rc;
    MachineVector<term_part_t> parts{VexStdAllocator<term_part_t>(allocator_)};
    const uint8_t* at = request->data;
    uint64_t left = request->data != nullptr ? request->length : 0;
    while (left >= 4) {
        const uint32_t n = ReadU32(at);
        // A record is the count, n codes and two 32-bit coordinates, 12 + n bytes in all. With n =
        // 3 it takes 15 bytes, x starts at offset 7 and y at offset 11. A record cut short ends
        // the loop.
        if (uint64_t{n} + 8 > left - 4)
            break;
        int32_t number = -1;
        if (const int rc = m_classifier->Classify(at + 4, n, &number); rc != 0)
            return rc;
        // Contours without a class are dropped, whereas kind 12 keeps them as -1.
        if (number != -1) {
            term_part_t part;
            part.shape = {static_cast<int32_t>(ReadU32(at + 4 + n)), static_cast<int32_t>(ReadU32(at + 8 + n)),
                          number};
            parts.push_back(part);
        }
        at += 12 + uint64_t{n};
        left -= 12 + uint64_t{n};
    }
    // Puts the parts in one fixed order, by class, then x, then y, all descending, so the order of
    // contours in the request does not affect what the machine is given.
    std::sort(parts.begin(), parts.end(), [](const term_part_t& a, const term_part_t& b) {
        if (a.shape.id != b.shape.id)
            return a.shape.id > b.shape.id;
        if (a.shape.x != b.shape.x)
            return a.shape.x > b.shape.x;
        return a.shape.y > b.shape.y;
    });
    MatchContext context(allocator_);
    machine_->Run(parts, context);
    // Counts the match lists and not the signatures, so an entry whose list is empty does not make
    // the request found.
    uint64_t matches = 0;
    for (const auto& [signature, lists] : context.results)
        matches += lists.size();
    *found = matches > 0;
    if (!*found || result == nullptr)
        return 0;
    // Each signature takes 8 bytes, its number and then its count of matches, so two signatures
    // give 16 bytes. The caller frees them.
    const size_t bytes_needed = context.results.size() * 8;
    auto* bytes = static_cast<uint8_t*>(VEXMalloc(allocator_, bytes_needed));
    if (bytes == nullptr)
        return kSectionNoMemory;
    size_t i = 0;
    for (const auto& [signature, lists] : context.results) {
        const uint32_t values[2] = {static_cast<uint32_t>(signature), static_cast<uint32_t>(lists.size())};
        std::memcpy(bytes + 8 * i++, values, 8);
    }
    *result = IVHSignatureEntry{bytes, bytes_needed, request->kind, request->frame_index};
    return 0;
}

int IVH13Section::CompileFromSection(IVHAbstractSection* source) {
    IVH13FiniteMachine built(allocator_, 0x5b0017);
    // The fresh machine starts without this section's setting, so it is copied before any
    // signature is read in.
    built.m_tolerance = tolerance_;
    return CompileUpdate<IVH13Section>(source, section_, built, [&](const uint8_t* bytes, uint64_t size) {
        try {
            return ReadSignatureList(&built, bytes, static_cast<size_t>(size));
        } catch (const VEXErrorException& e) {
            // Turns the exception into a code, since CompileUpdate recognises a failed reader by a
            // nonzero return.
            return static_cast<int>(e.code);
        }
    });
}

}  // namespace ivh
