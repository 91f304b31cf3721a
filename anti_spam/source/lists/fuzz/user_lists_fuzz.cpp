// User-list blocks come from the host across the C functions: load arbitrary data areas and run
// every look-up over them. The harness writes a valid header and digest, so the bytes reach the
// data area. Input: kind byte, piece-count byte, then the data area.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "DIdavo/VEXError.h"
#include "DIdavo/digest_utils.h"
#include "UniqueStringsBuffer.h"
#include "VEXDNSBLListImpl.h"
#include "VEXIPListImpl.h"
#include "VEXRegexListImpl.h"

namespace {

void PutBE(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

// Lays out the 40-byte header: tag at 0, version at 4, total size at 5, data offset at 9, piece
// count at 13, two flag bytes at 17 and the digest at 19. The vector starts zeroed, so bytes 35 to
// 39 stay zero. A 6-byte area gives a total of 46.
std::vector<uint8_t> Block(uint32_t tag, uint32_t pieces, const uint8_t* data, size_t size) {
    std::vector<uint8_t> block(40 + size);
    PutBE(block.data(), tag);
    block[4] = 3;
    PutBE(block.data() + 5, static_cast<uint32_t>(block.size()));
    PutBE(block.data() + 9, 40);
    PutBE(block.data() + 13, pieces);
    block[17] = block[18] = 1;
    if (size != 0) memcpy(block.data() + 40, data, size);
    // The digest covers the data area, so it is taken after the copy. SetData is asked to check
    // it, and a wrong one would end the run before the look-ups.
    md5_buffer(block.data() + 40, size, block.data() + 19);
    return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 1 << 20) return 0;
    const VEXAllocator* allocator = vex_get_allocator();
    // The count ranges from 0 to 255 whatever the area holds, so it may disagree with the records.
    const uint32_t pieces = data[1];
    const uint8_t* area = data + 2;
    const size_t length = size - 2;
    static const char* const addresses[] = {"10.1.2.3", "0.0.0.0", "255.255.255.255", "192.168.1.1/24"};
    static const char* const texts[] = {"a@example.test", "BUY IT NOW", "", "x@sub.example.test"};
    bool found = false;
    // Five remainders serve four kinds: 2 and 3 both load a regular-expression block, and 4 falls
    // to the e-mail list.
    switch (data[0] % 5) {
        case 0: {
            VEXIPListImpl list(allocator);
            auto block = Block(kIPListTag, pieces, area, length);
            if (list.SetData(block.data(), block.size(), true) != VEX_OK) break;
            for (const char* a : addresses) (void)list.MatchText(a, &found);
            for (uint32_t p : {1u, 8u, 32u}) {
                const uint8_t key[4] = {10, 1, 2, 3};
                (void)list.MatchEntry(key, p, &found);
            }
            break;
        }
        case 1: {
            VEXDNSBLListImpl list(allocator);
            auto block = Block(kDNSBLListTag, pieces, area, length);
            if (list.SetData(block.data(), block.size(), true) != VEX_OK) break;
            DNSBLIterator it{};
            int rc = list.GetFirst(&it, &found);
            // The walk stops at an error or at the end. strlen reads the zone through to its NUL,
            // so a missing terminator would show up as an overrun.
            while (rc == VEX_OK && found) {
                (void)strlen(it.zone);
                rc = list.GetNext(&it, &found);
            }
            break;
        }
        case 2:
        case 3: {
            VEXPhraseListImpl list(allocator);
            auto block = Block(kRegexListTag, pieces, area, length);
            if (list.SetData(block.data(), block.size(), true) != VEX_OK) break;
            UniqueStringsBuffer collector(allocator, 4096, 4096, 4096, 10);
            // The phrase class's own Match hides the inherited one, hence the qualified call. Bit
            // 3 of the kind byte switches between collecting texts and patterns: 8 % 5 is 3 and
            // collects the text, while 2 collects the pattern.
            for (const char* t : texts) {
                (void)list.Match(t, strlen(t), &found, nullptr);
                (void)list.VEXRegexListImpl::Match(t, strlen(t), &found, 0, &collector, data[0] & 8);
            }
            break;
        }
        default: {
            VEXEMailListImpl list(allocator, 1000);
            auto block = Block(kEMailListTag, pieces, area, length);
            if (list.SetData(block.data(), block.size(), true) != VEX_OK) break;
            UniqueStringsBuffer collector(allocator, 4096, 4096, 4096, 10);
            for (const char* t : texts) {
                (void)list.Match(t, &found, nullptr, false);
                (void)list.Match(t, &found, &collector, true);
            }
            break;
        }
    }
    return 0;
}
