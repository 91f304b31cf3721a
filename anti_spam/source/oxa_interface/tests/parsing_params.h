#pragma once

// The check parameters tools/vex-check parses with: images, content filtration and every parser.
// The session tests and the session benchmark check as it does.

#include "CheckRecords.h"

namespace wrappertest {

inline vex_engine::CheckParams ParsingCheckParams() {
    vex_engine::CheckParams params{};
    params.options.use_IVH = 1;
    params.options.use_content_filtration = 1;
    params.options.parse_plain_text = 1;
    params.options.parse_html = 1;
    params.options.parse_pdf = 1;
    params.options.parse_msoffice = 1;
    params.options.parse_rtf = 1;
    params.options.mass_mail_off = 1;
    return params;
}

}  // namespace wrappertest
