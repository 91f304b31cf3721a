/*
 * Collects the fragments written by the PDF library and logs them once a write ends in a newline
 * or the pipeline is finished.
 */
#include "VexQPDFLogAdapter.h"

#include "DIdavo/vex_log.h"

namespace pdf {

void VexQPDFLogAdapter::Flush() {
    if (!pending_.empty()) {
        vex_log_info("pdf_parser: %hs", pending_.c_str());
        pending_.clear();
    }
}

void VexQPDFLogAdapter::write(unsigned char const* bytes, size_t length) {
    if (length == 0) {
        return;
    }
    const char* text = reinterpret_cast<const char*>(bytes);
    // Only the last byte is tested, so a newline inside a fragment stays in the message.
    if (text[length - 1] == '\n') {
        pending_.append(text, length - 1);
        Flush();
    } else {
        pending_.append(text, length);
    }
}

void VexQPDFLogAdapter::finish() { Flush(); }

}  // namespace pdf
