// The mail HTML analyser streams a part: over generated parts of 1 MB and 10 MB the heap it holds
// at once stays below 1 MB. A counting global operator new measures the peak.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "collector_fixture.h"
#include "internal/html/mail_html_analyzer.h"

namespace {

// Bytes requested and not yet released, without the headers. Atomic because any thread of the
// program may allocate.
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};
constexpr size_t kHeader = 16;  // keeps the block's alignment

// Stores the requested size in front of the block, since a plain delete is not told it. A request
// for 100 bytes takes 116 from malloc, writes 100 at the start and returns the address 16 bytes
// in. It has to use malloc, as new would call back into it.
void* Allocate(size_t size) {
    void* block = std::malloc(size + kHeader);
    if (!block) throw std::bad_alloc();
    std::memcpy(block, &size, sizeof size);
    const int64_t live = g_live += static_cast<int64_t>(size);
    // Raises the peak without a lock: a failed exchange reloads peak, and the loop ends once the
    // store succeeds or another thread has set a value at least as high.
    for (int64_t peak = g_peak.load(); live > peak && !g_peak.compare_exchange_weak(peak, live);) {
    }
    return static_cast<char*>(block) + kHeader;
}

// Steps back over the header to find the size and the address malloc gave; it accepts only null or
// pointers from Allocate.
void Release(void* p) {
    if (!p) return;
    char* block = static_cast<char*>(p) - kHeader;
    size_t size;
    std::memcpy(&size, block, sizeof size);
    g_live -= static_cast<int64_t>(size);
    std::free(block);
}

}  // namespace

// These replace the global operators for the whole program. They must stay a matched set: a
// default delete would be handed an address 16 bytes inside the malloc block.
void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

namespace {

// Paragraphs and ordinary links, generated as they are read: the part itself is never held.
class GeneratedPart : public ap::ReadableFileI {
public:
    GeneratedPart(uint64_t size, bool html) : size_(size), unit_(html ? kHtml : kPlain) {}
    int64_t file_seek(int64_t offset) override { return position_ = static_cast<uint64_t>(offset); }
    uint64_t file_size() override { return size_; }
    int64_t file_read(void* buffer, uint64_t n) override {
        auto* out = static_cast<char*>(buffer);
        uint64_t done = 0;
        // The text repeats by position modulo its length, so it does not depend on how reads are
        // sized. The part ends at size_, even in mid-tag, and a read there returns 0.
        for (; done < n && position_ < size_; ++done, ++position_) out[done] = unit_[position_ % unit_.size()];
        return static_cast<int64_t>(done);
    }

private:
    static constexpr std::string_view kHtml =
        "<p>Dear customer, your bank account needs a secure check.</p>\n"
        "<a href=\"http://login.brandx.xq/account?id=1\">brandx.xq</a> <a href=\"http://other.qq/\">here</a>\n";
    static constexpr std::string_view kPlain =
        "Dear customer, your bank account needs a secure check at http://login.brandx.xq/ today.\n";
    uint64_t size_;
    std::string_view unit_;
    uint64_t position_ = 0;
};

TEST(MailHtmlAnalyzer, StreamsLargePartsInLittleMemory) {
    // Called once before the loop, so that whatever it sets up on first use stays out of the
    // measurement.
    collectortest::Bases();
    for (const uint64_t size : {1ull << 20, 10ull << 20})
        for (const bool html : {true, false}) {
            ap::MailHtmlAnalyzer analyzer(collectortest::Bases(), nullptr);
            const auto part = std::make_shared<GeneratedPart>(size, html);
            // Taken once the analyzer and the part exist, so the peak shows only what Analyze
            // adds.
            const int64_t before = g_live.load();
            g_peak = before;
            analyzer.Analyze(part);
            const auto& stats = analyzer.GetHtmlStats();
            EXPECT_GT(analyzer.GetUrlStatsBlock().word_count[1], 0u);
            if (html) EXPECT_GT(stats.a_href_orgs.size(), 0u);
            EXPECT_GT(g_peak.load(), before) << "the counting allocator is in use";
            // Buffering the whole part would fail even at the smaller size: 1 MB held is 1048576
            // bytes, which is not below the limit.
            EXPECT_LT(g_peak.load() - before, 1 << 20) << size << (html ? " html" : " plain");
        }
}

}  // namespace
