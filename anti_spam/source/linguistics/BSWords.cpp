#include "BSWords.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zel {

namespace {

constexpr char kMagic[4] = {'B', 'S', 'W', '1'};
constexpr size_t kHeaderSize = 12;

[[noreturn]] void OutOfRange() { throw std::out_of_range("out-of-range error"); }
[[noreturn]] void Corrupted() { throw std::runtime_error("data corrupted"); }

uint64_t ReadU64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

void WriteU64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

}  // namespace

size_t BSWords::Hash::operator()(std::string_view word) const noexcept {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : word) {
        h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3ULL;
    }
    return static_cast<size_t>(h ^ (h >> 29));
}

BSWords::BSWords(const VEXAllocator* allocator)
    : allocator_(allocator),
      table_(VexStlAllocator<const char*>(allocator)),
      map_(0, Hash(), std::equal_to<std::string_view>(),
           VexStlAllocator<std::pair<const std::string_view, uint64_t>>(allocator)) {}

BSWords::~BSWords() = default;

void BSWords::Load(const void* image, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(image);
    if (size < 4) {
        OutOfRange();
    }
    if (std::memcmp(bytes, kMagic, 4) != 0) {
        throw std::runtime_error("unsupported format");
    }
    if (size < kHeaderSize) {
        OutOfRange();
    }
    const uint64_t count = ReadU64(bytes + 4);
    if (count > (uint64_t{1} << 60) - 1) {
        throw std::length_error("cannot create std::vector larger than max_size()");
    }
    // Every entry takes at least its NUL and its id: a larger count cannot be in the image.
    if (count > (size - kHeaderSize) / 9) {
        OutOfRange();
    }
    Table table(static_cast<size_t>(count), nullptr, VexStlAllocator<const char*>(allocator_));
    Map map(static_cast<size_t>(count), Hash(), std::equal_to<std::string_view>(),
            VexStlAllocator<std::pair<const std::string_view, uint64_t>>(allocator_));
    size_t at = kHeaderSize;
    for (uint64_t i = 0; i < count; ++i) {
        const auto* word = reinterpret_cast<const char*>(bytes + at);
        const void* nul = std::memchr(word, 0, size - at);
        if (nul == nullptr) {
            OutOfRange();
        }
        const size_t length = static_cast<size_t>(static_cast<const char*>(nul) - word);
        if (size - at - length - 1 < 8) {
            OutOfRange();
        }
        const uint64_t id = ReadU64(bytes + at + length + 1);
        if (id == 0 || id > count) {
            Corrupted();
        }
        table[id - 1] = word;
        const auto [it, inserted] = map.emplace(std::string_view(word, length), id);
        if (!inserted && it->second != id) {
            Corrupted();
        }
        at += length + 9;
    }
    table_.swap(table);
    map_.swap(map);
}

uint64_t BSWords::FindId(std::string_view word) const {
    const auto it = map_.find(word);
    return it == map_.end() ? 0 : it->second;
}

uint64_t BSWords::FindId(const char* word) const { return FindId(std::string_view(word)); }

const char* BSWords::GetWord(uint64_t id) const {
    if (id == 0 || id > table_.size()) {
        return nullptr;
    }
    return table_[id - 1];
}

BSWordsBuilder::~BSWordsBuilder() { Clear(); }

void BSWordsBuilder::Load(const void*, size_t) { throw std::runtime_error("unsupported method"); }

void BSWordsBuilder::Clear() {
    for (const char* word : table_) {
        VEXFree(allocator_, const_cast<char*>(word));
    }
    table_.clear();
    map_.clear();
}

uint64_t BSWordsBuilder::AddWord(const char* word) {
    const std::string_view key(word);
    if (const uint64_t id = FindId(key); id != 0) {
        return id;
    }
    auto* copy = static_cast<char*>(VEXMalloc(allocator_, key.size() + 1));
    if (copy == nullptr) {
        throw std::bad_alloc();
    }
    std::memcpy(copy, word, key.size() + 1);
    try {
        table_.push_back(copy);
    } catch (...) {
        VEXFree(allocator_, copy);
        throw;
    }
    try {
        map_.emplace(std::string_view(copy, key.size()), table_.size());
    } catch (...) {
        table_.pop_back();
        VEXFree(allocator_, copy);
        throw;
    }
    return table_.size();
}

size_t BSWordsBuilder::GetDataSize() const {
    size_t size = kHeaderSize;
    for (const auto& entry : map_) {
        size += entry.first.size() + 9;
    }
    return size;
}

void BSWordsBuilder::Save(void* buffer, size_t size) const {
    auto* out = static_cast<uint8_t*>(buffer);
    if (size < 4) {
        OutOfRange();
    }
    std::memcpy(out, kMagic, 4);
    if (size < kHeaderSize) {
        OutOfRange();
    }
    WriteU64(out + 4, GetCount());
    // The image lists the words in byte order, whatever order they were added in.
    using Entry = std::pair<std::string_view, uint64_t>;
    std::vector<Entry, VexStlAllocator<Entry>> entries{VexStlAllocator<Entry>(allocator_)};
    entries.reserve(map_.size());
    for (const auto& entry : map_) {
        entries.emplace_back(entry.first, entry.second);
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.first.compare(b.first) < 0;  // char_traits<char> compares as unsigned bytes
    });
    size_t at = kHeaderSize;
    for (const auto& [word, id] : entries) {
        if (size - at < word.size() + 9) {
            OutOfRange();
        }
        std::memcpy(out + at, word.data(), word.size());
        out[at + word.size()] = 0;
        WriteU64(out + at + word.size() + 1, id);
        at += word.size() + 9;
    }
}

}  // namespace zel
