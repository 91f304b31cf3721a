/*
 * Implements the fake image-signature library as a thin layer over IVHLibraryInterface: config and
 * data creation pass through to the real code unless a test has set a failure code, while bases,
 * searches and text rendering are answered here. RegisterFakeIVHLibrary places the library in a
 * context; CreateBase then wraps a storage, GetSearcher hands out a searcher for one of its
 * sections, and Search compares the signature's hexadecimal form with that section's lines. The
 * public code fields are read at each call, so a test can change an answer between calls.
 */
#include "testing/ivh/fake_ivh.h"

#include <cstring>
#include <new>
#include <string_view>

#include "DIdavo/VEXError.h"
#include "plugin/PluginInterface.h"

namespace ivhtest {

namespace {

// Copies the terminator too. The caller owns the copy, which comes from the given allocator; null
// when the allocation fails.
char* Dup(const VEXAllocator* allocator, const std::string& text) {
    char* copy = static_cast<char*>(VEXMalloc(allocator, text.size() + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// High half of the byte first, two digits each, so the bytes 10 and 255 give "0aff".
std::string Hex(const uint8_t* bytes, uint64_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint64_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// The factory passed to context_register_interface. The object is built in place in memory from
// the context's allocator, so it must not be released with plain delete.
PluginInterface* CreateFake(const VEXAllocator* allocator, dynamic_context_t* context) {
    void* memory = VEXMalloc(allocator, sizeof(FakeIVHLibrary));
    if (memory == nullptr) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    return new (memory) FakeIVHLibrary(allocator, context);
}

}  // namespace

class FakeIVHBase::Searcher : public IVHSectionSearcher {
public:
    Searcher(FakeIVHBase* base, uint32_t section) : base_(base), section_(section) {}
    // A missing section or one without data is an ordinary miss: code 0 with found false. On a hit
    // the record gets its own copy of the signature bytes from the base's allocator.
    int Search(const IVHSignatureEntry& signature, bool* found, IVHFoundSignature* record) override {
        *found = false;
        if (base_->search_code != 0) return base_->search_code;
        fstorage_section* section = fstorage_find_section(base_->storage_, section_);
        const char* data = section != nullptr ? static_cast<const char*>(fstorage_section_get_data(section)) : nullptr;
        if (data == nullptr) return 0;
        const std::string_view lines(data, fstorage_section_get_size(section));
        const std::string wanted = Hex(signature.data, signature.length);
        size_t start = 0;
        // With "0a\n0b" the lines start at 0 and 3, and the next start, 6, is past the size of 5
        // and ends the loop. A last line therefore counts with or without a newline after it.
        while (start <= lines.size()) {
            size_t end = lines.find('\n', start);
            if (end == std::string_view::npos) end = lines.size();
            // Whole lines are compared, so a signature that is only the beginning of a line is no
            // match. The test for an empty wanted keeps a zero-length signature from matching a
            // blank line.
            if (lines.substr(start, end - start) == wanted && !wanted.empty()) {
                *found = true;
                record->data = static_cast<uint8_t*>(VEXMalloc(base_->allocator_, signature.length));
                if (record->data != nullptr) std::memcpy(record->data, signature.data, signature.length);
                record->length = static_cast<uint32_t>(signature.length);
                return 0;
            }
            start = end + 1;
        }
        return 0;
    }

private:
    FakeIVHBase* base_;
    uint32_t section_;
};

// The base owns the searchers it handed out, so none may be used after the base is destroyed.
FakeIVHBase::~FakeIVHBase() {
    for (Searcher* searcher : searchers_) delete searcher;
}

// A set fill_code returns before anything is written, leaving the caller's config as it was.
int FakeIVHBase::FillConfig(IVHConfig* config) {
    if (fill_code != 0) return fill_code;
    config->big_image_size = static_cast<int32_t>(big_image_size);
    config->big_image_limit = static_cast<int32_t>(big_image_limit);
    config->kind_switch_a = config->kind_switch_b = 1;
    config->kind10_enabled = config->kind11_enabled = config->kind12_enabled = config->kind13_enabled = 1;
    return 0;
}

int FakeIVHBase::GetSearcher(uint32_t section_id, IVHSectionSearcher** searcher) {
    // Recorded before the section is looked up, so searched also lists requests that end in code
    // 5.
    searched.push_back(section_id);
    *searcher = nullptr;
    if (storage_ == nullptr || fstorage_find_section(storage_, section_id) == nullptr) return 5;
    // Each successful call makes a new searcher, even for a section asked for before.
    searchers_.push_back(new Searcher(this, section_id));
    *searcher = searchers_.back();
    return 0;
}

IVHConfig* FakeIVHLibrary::CreateConfig(const VEXAllocator* allocator) {
    if (config_fails != 0) return nullptr;
    return IVHLibraryInterface::CreateConfig(allocator);
}

IVHData* FakeIVHLibrary::CreateDataFromBuffer(const VEXAllocator* allocator, const uint8_t* bytes, uint64_t length,
                                              void* data_argument, IVHConfig* config, int* code) {
    // Logged before data_code is checked, so refused calls are counted as well. Bytes and config
    // are copied because the caller may change or free its own after the call; the raw pointer is
    // kept only to show which buffer was passed.
    calls.push_back(Call{bytes, std::string(reinterpret_cast<const char*>(bytes), length), *config, false});
    if (data_code != 0) {
        *code = data_code;
        return nullptr;
    }
    return IVHLibraryInterface::CreateDataFromBuffer(allocator, bytes, length, data_argument, config, code);
}

IVHData* FakeIVHLibrary::CreateDataFromContainer(const VEXAllocator* allocator, IImageContainer* container,
                                                 void* data_argument, IVHConfig* config, int* code) {
    calls.push_back(Call{nullptr, std::string(), *config, true});
    if (data_code != 0) {
        *code = data_code;
        return nullptr;
    }
    return IVHLibraryInterface::CreateDataFromContainer(allocator, container, data_argument, config, code);
}

// The bytes 10 and 255 render as "<0aff>", while SignatureToText gives "sig:0aff", so a test can
// tell which of the two produced a text. Code 3 means the copy could not be allocated.
int FakeIVHLibrary::IVHSignature2TXT(const VEXAllocator* allocator, const uint8_t* bytes, uint64_t length, char** text) {
    if (render_code != 0) return render_code;
    *text = Dup(allocator, "<" + Hex(bytes, length) + ">");
    return *text != nullptr ? 0 : 3;
}

int FakeIVHLibrary::SignatureToText(const VEXAllocator* allocator, const IVHFoundSignature* signature, char** text) {
    if (render_code != 0) return render_code;
    *text = Dup(allocator, "sig:" + Hex(signature->data, signature->length));
    return *text != nullptr ? 0 : 3;
}

// The base is made with plain new whatever the allocator, so it has to come back through
// DestroyBase, which uses delete. Null is not counted there, which lets a test compare bases_made
// with bases_destroyed.
IVHBase* FakeIVHLibrary::CreateBase(fstorage* storage, const VEXAllocator* allocator, int) {
    ++bases_made;
    return new FakeIVHBase(storage, allocator);
}

void FakeIVHLibrary::DestroyBase(IVHBase* base) {
    if (base == nullptr) return;
    ++bases_destroyed;
    delete static_cast<FakeIVHBase*>(base);
}

// The characters themselves become the signature, without decoding or a terminator: "ab" gives two
// bytes that Search looks for as "6162". Null or empty text gives 2, a failed allocation 3; the
// caller owns the data.
int FakeIVHLibrary::MakeIVHSignatureFromString(const VEXAllocator* allocator, const char* text, int kind,
                                               IVHSignatureEntry* signature) {
    if (text == nullptr || *text == '\0') return 2;
    const size_t length = std::strlen(text);
    signature->data = static_cast<uint8_t*>(VEXMalloc(allocator, length));
    if (signature->data == nullptr) return 3;
    std::memcpy(signature->data, text, length);
    signature->length = length;
    signature->kind = static_cast<uint32_t>(kind);
    return 0;
}

// Null when the registration is refused. The cast relies on the context answering this id with the
// object CreateFake made.
FakeIVHLibrary* RegisterFakeIVHLibrary(dynamic_context_t* context) {
    if (context_register_interface(context, kIVHInterfaceId, 2, CreateFake) != 1) return nullptr;
    return static_cast<FakeIVHLibrary*>(context_find_interface(context, kIVHInterfaceId));
}

}  // namespace ivhtest
