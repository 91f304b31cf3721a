#pragma once

// How much an archive in a message may expand to when the rules read its files. Archives come in
// mail from anyone, and a small one can declare or hold members of gigabytes.

#include <cstdint>

namespace mime {

// One member beyond this is refused with kMemberTooLarge: its bytes are held whole in memory.
inline constexpr uint64_t kMaxArchiveMemberBytes = 64ull << 20;

// Members beyond this many bytes in all are refused the same way, however many small ones it takes.
inline constexpr uint64_t kMaxArchiveTotalBytes = 256ull << 20;

inline constexpr const char* kMemberTooLarge = "archive member exceeds size limit";

}  // namespace mime
