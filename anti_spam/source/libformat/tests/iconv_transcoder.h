#pragma once

#include "testing/transcode/null_transcoder.h"

namespace libformat_test {

// A code-page interface that really converts (through iconv) between windows-1251, iso-8859-1,
// koi8-r, UTF-8 and UTF-16LE; charset detection always fails. Output comes from the request's
// allocator, as from the library.
class IconvTranscoder final : public vextest::NullTranscoder {
public:
    int ConverterInit(transcode_request_t* request) override;
    void Convert(transcode_request_t* request) override;
};

}  // namespace libformat_test
