// The data: URL parser over hostile attribute values.
#include <cstddef>
#include <cstdint>

#include "DataURL.h"
#include "fuzz_common.h"

// Runs both the check and the parser on each input, whatever the check answers, and reads data and
// parameters back from any record that results.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietFullLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Static, so the parser is created on the first input and reused for later ones.
    static AllocatedObject<zel::DataURL_Parser> parser = zel::DataURL_Parser::Create(vex_get_allocator());
    const char* text = reinterpret_cast<const char*>(data);
    (void)parser->IsDataUrl(text, text + size);
    std::shared_ptr<zel::DataURL_Record> record = parser->Parse(text, text + size);
    if (record) {
        record->get_data(true);
        record->get_data(false);
        record->get_param_by_name("charset");
        record->get_param_by_idx(0);
        record->IsEmpty();
    }
    return 0;
}
