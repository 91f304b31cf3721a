// The read loop over arbitrary bytes, with a filter that answers every FILE at once. The first
// byte chooses the log level and the verdict; every output line must end in one LF and start as a
// log line or a reply does.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "brthelper/BRTFilter.h"

namespace {

using brthelper::BRTFilter;

class NullFilter : public BRTFilter {
public:
    NullFilter(std::istream& input, std::ostream& output, uint8_t choice) : BRTFilter(input, output), choice_(choice) {}

    int interfaceVersion(int requested) override { return requested; }
    void file(std::string_view path, Callback callback) override {
        switch (choice_ % 5) {
            case 0: callback(Ok{{{HeaderAction::addHeader, std::string(path)}}}); break;
            case 1: callback(Error{std::string(path)}); break;
            case 2: callback(Discard{}); break;
            case 3: callback(Rejected{std::string(path)}); break;
            default: callback(Failure{}); break;
        }
    }

private:
    uint8_t choice_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    std::istringstream input(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    std::ostringstream output;
    NullFilter filter(input, output, data[0] >> 3);
    filter.setLevel(data[0] & 0x07);
    filter.run();
    const std::string text = output.str();
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            std::abort();  // a line without its line end
        }
        const std::string_view line(text.data() + start, end - start);
        if (line.find('\r') != std::string_view::npos) {
            std::abort();
        }
        if (!line.starts_with("* ") && !(line[0] >= '0' && line[0] <= '9')) {
            std::abort();
        }
        start = end + 1;
    }
    return 0;
}
