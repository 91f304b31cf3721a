#include "PdfFeatures.h"

#include <stdexcept>

namespace pdf {

std::unique_ptr<Features::IPdfFeatures> OpenPdfFeatures(const uint8_t*, uint64_t) {
    throw std::runtime_error("Error opening PDF file: not supported");
}

}  // namespace pdf
