/*
 * Collects signatures in memory and produces the bytes of a base section: a section header
 * followed by either sorted digests or the image of a search structure. Digest compilers keep a
 * plain array and put it in order when its size or content is asked for. Contour compilers first
 * turn each contour into a class number through a classifier, then store the numbers in a trie or
 * a finite machine. That classifier may be shared between compilers, and the one that made it also
 * saves and frees it. CreateCompiler picks the class for a kind, and DestroyCompiler gives the
 * object back to its own allocator.
 */
#include "IVHCompilers.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "DIdavo/digest_utils.h"
#include "DIdavo/vex_log.h"
#include "IVHSections.h"
#include "IVHTextForms.h"
#include "DIdavo/VEXError.h"

namespace ivh {

// Null becomes an entry of length 0, which the overload below refuses and logs.
int32_t IVHMD5Compiler::AddSignature(const char* text) {
    return AddSignature(SearchEntry{text, text != nullptr ? std::strlen(text) : 0});
}

// Takes exactly 32 characters, which become the 16 bytes of a digest. Repeats are accepted here
// and dropped later by Finish.
int32_t IVHMD5Compiler::AddSignature(const SearchEntry& entry) {
    const auto* text = static_cast<const char*>(entry.data);
    if (text == nullptr || entry.length != 32) {
        const std::string shown(text != nullptr ? text : "", text != nullptr ? entry.length : 0);
        vex_log_error("Lantrel: IVHMD5Compiler invalid signature: size=%d,sig=%hs", static_cast<int>(entry.length),
                      shown.c_str());
        return -1;
    }
    // hex_to_bytes reads a NUL-terminated text: an entry need not be one.
    char digits[33];
    std::memcpy(digits, text, 32);
    digits[32] = '\0';
    Digest digest{};
    hex_to_bytes(digest.bytes, digits);
    if (digests_.Append(&digest, 1) != 0)
        return -1;
    // The new digest went to the end of the array, so the order and uniqueness that Finish
    // established no longer hold.
    sorted_ = false;
    return 0;
}

int32_t IVHMD5Compiler::FindSignature(const char*) {
    vex_log_info("Lantrel.IVH md5 compilers FindSignature methods are not implemented");
    return -1;
}

int32_t IVHMD5Compiler::FindSignature(const SearchEntry&) {
    return FindSignature(static_cast<const char*>(nullptr));
}

// Puts the digests in byte order and removes repeats, and does nothing when no digest was added
// since the last run. The methods that report a size or write data call it first, so they agree on
// the count. Digests B, A, B become A, B.
void IVHMD5Compiler::Finish() {
    if (sorted_)
        return;
    Digest* begin = digests_.data();
    Digest* end = begin + digests_.size();
    auto less = [](const Digest& a, const Digest& b) { return std::memcmp(a.bytes, b.bytes, 16) < 0; };
    auto same = [](const Digest& a, const Digest& b) { return std::memcmp(a.bytes, b.bytes, 16) == 0; };
    // Sorting has to come first because std::unique drops only neighbouring equals.
    std::sort(begin, end, less);
    digests_.Resize(std::unique(begin, end, same) - begin);
    sorted_ = true;
}

bool IVHMD5Compiler::HasData() {
    Finish();
    return digests_.size() > 0;
}

// An empty set takes 0 bytes, without even a header. Three digests of which two are equal take 2 *
// 16 = 32 bytes plus the header.
int64_t IVHMD5Compiler::GetSerializedSize() {
    Finish();
    return digests_.size() > 0 ? static_cast<int64_t>(digests_.size()) * 16 + kSectionHeaderSize : 0;
}

// The buffer has to hold the header and 16 bytes for each distinct digest; its size is not passed
// in. The header is written last because WriteSectionHeader is handed the finished payload.
int64_t IVHMD5Compiler::Serialize(void* buffer) {
    Finish();
    if (buffer == nullptr)
        return 0;
    auto* bytes = static_cast<uint8_t*>(buffer);
    const uint64_t payload = static_cast<uint64_t>(digests_.size()) * 16;
    if (payload != 0)
        std::memcpy(bytes + kSectionHeaderSize, digests_.data(), static_cast<size_t>(payload));
    WriteSectionHeader(bytes, static_cast<uint32_t>(digests_.size()), bytes + kSectionHeaderSize, payload);
    return static_cast<int64_t>(payload) + kSectionHeaderSize;
}

// ---- search structures ----

IVHSearchStructuresCompiler::IVHSearchStructuresCompiler(const VEXAllocator* allocator, uint32_t section_id,
                                                         ISearch* structure, ISerialize* serialised, bool owned)
    : IVHCompiler(allocator, section_id), structure_(structure), serialised_(serialised), owned_(owned) {}

// Only serialised_ is deleted. Where structure_ is set by the compilers here, it is the same
// object seen through another interface, and for kind 13 it is null.
IVHSearchStructuresCompiler::~IVHSearchStructuresCompiler() {
    if (owned_ && serialised_ != nullptr)
        vex::Delete(allocator_, serialised_);
}

// Returns 0 when there is nothing to write and -1 when the structure gives no image. The header
// gets a count of 0, while the digest compiler puts its number of digests there.
int64_t IVHSearchStructuresCompiler::Serialize(void* buffer) {
    if (buffer == nullptr || serialised_ == nullptr || !serialised_->HasData())
        return 0;
    auto* bytes = static_cast<uint8_t*>(buffer);
    const int64_t image = serialised_->Serialize(bytes + kSectionHeaderSize);
    if (image <= 0)
        return -1;
    WriteSectionHeader(bytes, 0, bytes + kSectionHeaderSize, static_cast<uint64_t>(image));
    return image + kSectionHeaderSize;
}

int64_t IVHSearchStructuresCompiler::Deserialize(const void* buffer, size_t size) {
    if (buffer == nullptr || serialised_ == nullptr)
        return 0;
    // Without this check the subtraction below would wrap round to a huge size for a buffer
    // shorter than the header.
    if (size < kSectionHeaderSize)
        return -1;
    const int64_t read =
        serialised_->Deserialize(static_cast<const uint8_t*>(buffer) + kSectionHeaderSize, size - kSectionHeaderSize);
    // The result counts the header too, so it is the number of bytes used from the start of the
    // buffer.
    return read <= 0 ? -1 : read + kSectionHeaderSize;
}

int64_t IVHSearchStructuresCompiler::GetSerializedSize() {
    if (serialised_ == nullptr)
        return -1;
    return serialised_->GetSerializedSize() + kSectionHeaderSize;
}

bool IVHSearchStructuresCompiler::HasData() {
    return serialised_ != nullptr && serialised_->HasData();
}

// Goes through the virtual Insert. The contour compilers override both methods, and their Insert
// calls AddSignature, so a subclass that overrides only Insert in that way would recurse without
// end.
int32_t IVHSearchStructuresCompiler::AddSignature(const char* text) {
    return Insert(SearchEntry{text, text != nullptr ? std::strlen(text) : 0});
}

int32_t IVHSearchStructuresCompiler::FindSignature(const char* text) {
    return Search(SearchEntry{text, text != nullptr ? std::strlen(text) : 0});
}

int32_t IVHSearchStructuresCompiler::Insert(const SearchEntry& entry) {
    return structure_ != nullptr ? structure_->Insert(entry) : -1;
}

int32_t IVHSearchStructuresCompiler::Search(const SearchEntry& entry) {
    return structure_ != nullptr ? structure_->Search(entry) : -1;
}

// ---- contour compilers ----

namespace {

// Runs in the constructor's initialiser list, so that classifier_ is set before
// classifier_compiler_, declared after it, receives the pointer.
IVHTrieTree<ZAR::segment_info>* OwnClassifier(const VEXAllocator* allocator,
                                             IVHTrieTree<ZAR::segment_info>* shared) {
    return shared != nullptr ? shared
                             : vex::NewOrThrow<IVHTrieTree<ZAR::segment_info>>(allocator, allocator, 0x5b0021, false);
}

}  // namespace

// classifier_compiler_ wraps the classifier without owning it, which leaves the freeing to the
// destructor. The structure, in contrast, is owned by the base class.
IVHOSRClassifiersCompiler::IVHOSRClassifiersCompiler(const VEXAllocator* allocator, uint32_t section_id,
                                                     ISearch* structure, ISerialize* serialised,
                                                     IVHTrieTree<ZAR::segment_info>* classifier)
    : IVHSearchStructuresCompiler(allocator, section_id, structure, serialised, true),
      classifier_(OwnClassifier(allocator, classifier)),
      save_classifier_(classifier == nullptr),
      classifier_compiler_(allocator, 0x5b0021, classifier_, classifier_, false) {}

// A shared classifier is left to the compiler that made it, which must therefore outlive the use
// others make of it. classifier_compiler_ is destroyed after this body but, not being the owner,
// does not touch the freed classifier.
IVHOSRClassifiersCompiler::~IVHOSRClassifiersCompiler() {
    if (save_classifier_)
        vex::Delete(allocator_, classifier_);
}

// A shared classifier is saved by its owner alone. The owner has to be saved after the other
// compilers have added their signatures, or the classes they added are missing from 0x5b0021.
int IVHOSRClassifiersCompiler::Save(fstorage* storage) {
    if (const int rc = IVHSearchStructuresCompiler::Save(storage); rc != 0)
        return rc;
    return save_classifier_ ? classifier_compiler_.Save(storage) : 0;
}

int IVHOSRClassifiersCompiler::Open(fstorage* storage) {
    if (const int rc = IVHSearchStructuresCompiler::Open(storage); rc != 0)
        return rc;
    return save_classifier_ ? classifier_compiler_.Open(storage) : 0;
}

// Searching before inserting lets a contour that is already known keep its number, so equal
// contours in different signatures are stored as the same class.
int32_t IVHOSRClassifiersCompiler::ClassOf(const std::vector<uint8_t>& codes) {
    const SearchEntry key{codes.data(), codes.size()};
    const int32_t known = classifier_->Search(key);
    return known != -1 ? known : classifier_->Insert(key);
}

// The trie is made in the body, after the base class is complete. If that throws, the base
// destructor finds serialised_ null, skips it and still frees a classifier of its own.
IVH12Compiler::IVH12Compiler(const VEXAllocator* allocator, IVHTrieTree<ZAR::segment_info>* classifier)
    : IVHOSRClassifiersCompiler(allocator, 0x5b0020, nullptr, nullptr, classifier) {
    auto* trie = vex::NewOrThrow<IVHTrieTree<int>>(allocator, allocator, 0x5b0020, true);
    structure_ = trie;
    serialised_ = trie;
}

// A text that the parser rejects with VEXErrorException gives -1 instead of an exception. When a
// later contour is refused, classes added for earlier ones stay in the classifier.
int32_t IVH12Compiler::AddSignature(const char* text) {
    std::vector<std::vector<uint8_t>> contours;
    try {
        contours = ParseKind12Text(text);
    } catch (const VEXErrorException&) {
        return -1;
    }
    // A signature must have contours, and each a class: a sequence with holes would match others.
    if (contours.empty())
        return -1;
    std::vector<int32_t> numbers;
    for (const auto& codes : contours) {
        const int32_t number = ClassOf(codes);
        if (number == -1)
            return -1;
        numbers.push_back(number);
    }
    // The key is the class sequence as raw bytes, in the order of the text. Contours with classes
    // 4, 7, 4 make a key of 3 * 4 = 12 bytes.
    return structure_->Insert(SearchEntry{numbers.data(), numbers.size() * sizeof(int32_t)});
}

// The entry is copied to get a terminating NUL, and the text therefore ends at the first NUL
// inside it.
int32_t IVH12Compiler::Insert(const SearchEntry& entry) {
    const std::string text(static_cast<const char*>(entry.data), entry.data != nullptr ? entry.length : 0);
    return AddSignature(text.c_str());
}

// structure_ stays null, and AddSignature reaches the machine through serialised_. Its static_cast
// relies on this constructor having put an IVH13FiniteMachine there.
IVH13FiniteMachineCompiler::IVH13FiniteMachineCompiler(const VEXAllocator* allocator,
                                                       IVHTrieTree<ZAR::segment_info>* classifier)
    : IVHOSRClassifiersCompiler(allocator, 0x5b0017, nullptr, nullptr, classifier) {
    auto* machine = vex::NewOrThrow<IVH13FiniteMachine>(allocator, allocator, 0x5b0017);
    machine->m_tolerance = 5;
    serialised_ = machine;
}

// Turns each contour into a part made of its position and class number. One empty or unclassified
// contour refuses the whole signature before the machine is touched, and exceptions from the
// parser pass through to the caller.
int32_t IVH13FiniteMachineCompiler::AddSignature(const char* text) {
    MachineVector<term_part_t> parts{VexStdAllocator<term_part_t>(allocator_)};
    for (const PositionedContour& contour : ParseKind13Text(text)) {
        const int32_t number = contour.codes.empty() ? -1 : ClassOf(contour.codes);
        if (number == -1) {
            vex_log_error("IVH13Compiler. Error during inserting information into ivh classifier");
            return -1;
        }
        term_part_t part;
        part.shape = {static_cast<int32_t>(contour.x), static_cast<int32_t>(contour.y), number};
        parts.push_back(part);
    }
    if (parts.empty())
        return -1;
    // Orders the parts by class, then x, then y, each descending, so the order in the text does
    // not matter. As (x, y, class), the parts (1, 2, 3), (4, 9, 7), (5, 0, 7) become (5, 0, 7),
    // (4, 9, 7), (1, 2, 3).
    std::sort(parts.begin(), parts.end(), [](const term_part_t& a, const term_part_t& b) {
        if (a.shape.id != b.shape.id)
            return a.shape.id > b.shape.id;
        if (a.shape.x != b.shape.x)
            return a.shape.x > b.shape.x;
        return a.shape.y > b.shape.y;
    });
    // Has to follow the sort, so that the distances are computed on the parts in the order in
    // which the machine receives them.
    ComputeDistances(parts);
    static_cast<IVH13FiniteMachine*>(serialised_)->AddSignature(parts);
    return 0;
}

int32_t IVH13FiniteMachineCompiler::Insert(const SearchEntry& entry) {
    const std::string text(static_cast<const char*>(entry.data), entry.data != nullptr ? entry.length : 0);
    return AddSignature(text.c_str());
}

// The classifier matters only to kinds 12 and 13, where null makes the compiler create its own.
// Passing the GetClassifier() of one to the next gives both the same class numbers.
IVHCompiler* CreateCompiler(const VEXAllocator* allocator, int kind, IVHTrieTree<ZAR::segment_info>* classifier) {
    if (allocator == nullptr)
        return nullptr;
    switch (kind) {
        case 1:
            return vex::NewOrThrow<IVHMD5Compiler>(allocator, allocator, 0x5b0000);
        case 11:
            return vex::NewOrThrow<IVHMD5Compiler>(allocator, allocator, 0x5b0011);
        case 10: {
            auto* trie = vex::NewOrThrow<IVHTrieTree<char>>(allocator, allocator, 0x5b0019, false);
            // Until the compiler exists nobody owns the trie, so a failed construction has to free
            // it here. Afterwards the compiler does, through the final true.
            try {
                return vex::NewOrThrow<IVHSearchStructuresCompiler>(allocator, allocator, 0x5b0019, trie, trie, true);
            } catch (...) {
                vex::Delete(allocator, trie);
                throw;
            }
        }
        case 12:
            return vex::NewOrThrow<IVH12Compiler>(allocator, allocator, classifier);
        case 13:
            return vex::NewOrThrow<IVH13FiniteMachineCompiler>(allocator, allocator, classifier);
        default:
            return nullptr;
    }
}

// Lets the caller choose the section, whereas kinds 1 and 11 above are fixed to 0x5b0000 and
// 0x5b0011.
IVHCompiler* CreateMD5Compiler(const VEXAllocator* allocator, uint32_t section_id) {
    return allocator != nullptr ? vex::NewOrThrow<IVHMD5Compiler>(allocator, allocator, section_id) : nullptr;
}

// Accepts null. The allocator is asked from the compiler itself, before the object is destroyed,
// so callers need not remember which one made it.
void DestroyCompiler(IVHCompiler* compiler) {
    if (compiler != nullptr)
        vex::Delete(compiler->GetAllocator(), compiler);
}

}  // namespace ivh
