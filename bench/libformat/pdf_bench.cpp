/*
 * Measures how long a PDF takes to read through OpenPdfFeatures and how much heap the reading
 * needs at its worst. Global operator new and delete are replaced to keep a running count of live
 * bytes and its high-water mark. The input is built in memory with qpdf before timing starts, once
 * intact and once with a broken ending. ReadDocument then opens it on each pass, walks its links
 * and images, and reports the largest growth seen.
 */
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <zlib.h>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "PdfFeatures.h"

// Bytes held through operator new, and the most held at once since the last reset.
static std::atomic<size_t> g_live{0};
static std::atomic<size_t> g_peak{0};

// The usable size of the block is counted rather than the size asked for, because operator delete
// can read the same figure back from the block and the two cancel out. A request for 0 bytes
// becomes 1, since malloc(0) may return null and would look like a failure.
void* operator new(size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    const size_t live = g_live.fetch_add(malloc_usable_size(block)) + malloc_usable_size(block);
    size_t peak = g_peak.load();
    // A failed exchange reloads peak, so the loop also ends when another thread has meanwhile
    // stored a higher mark.
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return block;
}
void operator delete(void* block) noexcept {
    if (block != nullptr) {
        g_live.fetch_sub(malloc_usable_size(block));
        std::free(block);
    }
}
void operator delete(void* block, size_t) noexcept { operator delete(block); }

namespace {

// A document of 100 pages, each showing its own 64 x 64 grey image, with a link on every page.
std::string HundredPages() {
    QPDF pdf;
    pdf.emptyPDF();
    QPDFPageDocumentHelper pages(pdf);
    for (int p = 0; p < 100; ++p) {
        std::string pixels(64 * 64, '\0');
        // Page 0 starts 0, 7, 14 and page 1 starts 13, 20, 27, so no two of the 100 images are
        // alike.
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>((i * 7 + p * 13) & 0xFF);
        uLongf size = compressBound(pixels.size());
        std::string packed(size, '\0');
        // compress takes the buffer's capacity in size and writes the real length back, which is
        // why packed is cut to size afterwards.
        compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(pixels.data()),
                 pixels.size());
        packed.resize(size);
        QPDFObjectHandle image = pdf.newStream(packed);
        image.replaceDict(QPDFObjectHandle::parse(
            "<< /Type /XObject /Subtype /Image /Width 64 /Height 64 /BitsPerComponent 8 "
            "/ColorSpace /DeviceGray /Filter /FlateDecode >>"));
        QPDFObjectHandle contents = pdf.newStream("q 64 0 0 64 0 0 cm /Im0 Do Q");
        QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse(
            "<< /Type /Page /MediaBox [0 0 200 200] /Annots [ << /Subtype /Link /Rect [0 0 9 9] "
            "/A << /S /URI /URI (http://example.com/page) >> >> ] >>"));
        QPDFObjectHandle resources = QPDFObjectHandle::parse("<< /XObject << >> >>");
        // getKey returns a handle to the same dictionary, so the image lands inside resources.
        resources.getKey("/XObject").replaceKey("/Im0", image);
        page.replaceKey("/Resources", resources);
        page.replaceKey("/Contents", contents);
        pages.addPage(QPDFPageObjectHelper(page), false);
    }
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.write();
    std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

// The same document with its cross-reference offset broken, which qpdf repairs by scanning.
std::string Damaged(std::string pdf) {
    const size_t at = pdf.rfind("startxref");
    return pdf.substr(0, at) + "startxref\n12345\n%%EOF\n";
}

void ReadDocument(benchmark::State& state, const std::string& bytes) {
    size_t peak = 0;
    for (auto _ : state) {
        // Lowering the mark to the present level makes each pass count its own growth: with 1000
        // bytes live and a mark of 5000, the pass needed 4000.
        g_peak = g_live.load();
        const size_t before = g_live.load();
        auto features = pdf::OpenPdfFeatures(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        benchmark::DoNotOptimize(features->GetUrls().size());
        auto images = features->GetImages();
        std::vector<uint8_t> raster;
        for (uint64_t i = 0; i < images->GetFrameCount(); ++i) {
            IImageExtractor* frame = images->GetFrame(i);
            // One byte per pixel, 4096 for a 64 x 64 frame; the cast widens the product before it
            // can overflow.
            raster.resize(static_cast<size_t>(frame->GetWidth()) * frame->GetHeight());
            frame->Extract(raster.data());
        }
        peak = std::max(peak, g_peak.load() - before);
    }
    state.counters["peak_bytes"] = static_cast<double>(peak);
    state.counters["pages"] = 100;
}

void BM_PdfHundredPagesHundredImages(benchmark::State& state) {
    // Static, because the library may call this function several times while it settles on an
    // iteration count.
    static const std::string bytes = HundredPages();
    ReadDocument(state, bytes);
}
BENCHMARK(BM_PdfHundredPagesHundredImages)->Unit(benchmark::kMillisecond);

void BM_PdfDamagedRepaired(benchmark::State& state) {
    static const std::string bytes = Damaged(HundredPages());
    ReadDocument(state, bytes);
}
BENCHMARK(BM_PdfDamagedRepaired)->Unit(benchmark::kMillisecond);

}  // namespace
