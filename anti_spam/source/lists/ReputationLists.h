#pragma once

// Address and name blocks of the reputation lists: built once by the base compiler from list
// text, stored in the bases and searched in place. A block read from a base is not trusted:
// Attach checks its size against its own counts, and no search reads outside the given length.
// Misuse throws std::invalid_argument ("invalid data", "invalid data size").

#include <cstddef>
#include <cstdint>
#include <vector>

// "a.b.c.d" (prefix 32) or "a.b.c.d/p"; false for anything else. The address has the first octet
// in its most significant byte.
bool ParseIPv4Prefix(const char* text, uint32_t* address, uint32_t* prefix);

class IPListBuilder {
public:
    // False, adding nothing, when the text is no address.
    bool AddEntry(const char* text);
    // Sorts, drops duplicates and every range lying inside another, and returns the block size.
    size_t SortAndUnique();
    void Serialize(void* buffer, size_t size) const;

    size_t BlockSize() const { return 16 + 4 * singles_.size() + 5 * ranges_.size(); }

private:
    struct Range {
        uint32_t address;
        uint8_t prefix;
    };
    std::vector<uint32_t> singles_;
    std::vector<Range> ranges_;
};

class IPListIndex {
public:
    // The block must stay alive and unchanged while the index is used.
    void Attach(const void* block, size_t size);
    bool Contains(const char* text) const;

private:
    bool FindRange(uint32_t first, uint32_t last) const;
    bool FindSingle(uint32_t address) const;

    const uint8_t* block_ = nullptr;
    uint64_t singles_ = 0;
    uint64_t ranges_ = 0;
};

class StringListBuilder {
public:
    bool AddString(const char* text);
    size_t SortAndUnique();
    void Serialize(void* buffer, size_t size) const;

    size_t BlockSize() const { return bytes_.size(); }

private:
    std::vector<char> bytes_;
};

class StringListIndex {
public:
    // The block must stay alive and unchanged while the index is used.
    void Attach(const void* block, size_t size);
    bool Contains(const char* text) const;

private:
    std::vector<const char*> texts_;
};
