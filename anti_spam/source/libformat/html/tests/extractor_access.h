#pragma once

#include "Extractor.h"
#include "HtmlExtractor.h"

namespace html_test {

// The HTML extractor the frame built (place 2, or 1 without the plain-text extractor).
inline TE_HTML* FrameHtml(TExtractor* e) {
    const int index = (e->GetFormatFlags() & TE_FORMAT_TXT) != 0 ? 2 : 1;
    return static_cast<TE_HTML*>(e->GetExtractorAt(index));
}

}  // namespace html_test
