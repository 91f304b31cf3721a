#pragma once

#include <cstdint>
#include <memory>

#include "Features.h"

namespace pdf {

// The features of the PDF held in the caller's buffer, which must outlive them. Throws
// std::runtime_error "Error opening PDF file: ..." when the buffer cannot be opened.
std::unique_ptr<Features::IPdfFeatures> OpenPdfFeatures(const uint8_t* data, uint64_t length);

}  // namespace pdf
