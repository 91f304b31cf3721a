// The check's heap use on headers that declare huge images. Every C++ allocation of this program
// is counted; under AddressSanitizer the C heap that libgd uses is measured as well.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "internal/logo/logo_finder.h"
#include "logo_check_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_heap_size();
#define LOGO_HEAP_SIZE() __sanitizer_get_heap_size()
#endif

namespace {

// Both count the bytes asked for, without the headers.
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

// Sizes live in a header before the block.
constexpr size_t kHeader = alignof(std::max_align_t);

// With a 16-byte header, a request for 100 bytes takes 116 from malloc, records 100 and returns
// the address 16 bytes in. A header as long as the strictest basic alignment keeps that address
// aligned for ordinary types.
void* Allocate(size_t size) {
    auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (!block) return nullptr;
    *reinterpret_cast<size_t*>(block) = size;
    const size_t live = g_live += size;
    // A failed exchange reloads the peak, so the loop ends once this thread has stored its value
    // or another has stored one at least as high.
    for (size_t peak = g_peak; live > peak && !g_peak.compare_exchange_weak(peak, live);) {
    }
    return block + kHeader;
}

void Release(void* p) {
    if (!p) return;
    auto* block = static_cast<unsigned char*>(p) - kHeader;
    g_live -= *reinterpret_cast<size_t*>(block);
    std::free(block);
}

}  // namespace

// The forms below are replaced together, because Release reads a header in front of the block and
// a pointer from another allocator has none.
void* operator new(size_t size) {
    if (void* p = Allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

namespace {

TEST(OutlineCheckHeap, HugeDeclaredImagesStaySmall) {
    // 64 MB is far below what 30000 x 30000 = 900 million pixels would take even at one byte each.
    constexpr size_t kLimit = 64u << 20;
    // Built before the first measurement, so that the loading of its bases does not count against
    // the limit.
    const auto& finder = logotest::Finder();
    for (const std::string& bytes : {logotest::PngHeader(30000, 30000), logotest::GifHeader(30000, 30000),
                                     logotest::JpegHeader(30000, 30000)}) {
#ifdef LOGO_HEAP_SIZE
        const size_t heap_before = LOGO_HEAP_SIZE();
#endif
        // Restarting the peak at the current level keeps an earlier image's peak out of this
        // one's.
        g_peak = g_live.load();
        const size_t before = g_live;
        ap::LogoCheckResult result;
        ap::OutlineAvgChecker::Check(finder, logotest::Data(bytes), result);
        EXPECT_EQ(result.width, 30000u);
        EXPECT_LT(g_peak - before, kLimit);
#ifdef LOGO_HEAP_SIZE
        EXPECT_LT(LOGO_HEAP_SIZE() - heap_before, kLimit);
#endif
    }
}

}  // namespace
