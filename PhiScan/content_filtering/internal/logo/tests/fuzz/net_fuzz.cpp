// The "neurobase.neur" and "l2o" loader over arbitrary text (the network, then "|" and the table),
// and a detection by every network that loads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "ap/error.h"
#include "internal/logo/neuro_detector.h"
#include "memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t bar = text.find('|');
    std::istringstream table(bar == std::string::npos ? std::string() : text.substr(bar + 1));
    try {
        const ap::logo::NeuroDetector detector(std::make_shared<aptest::MemoryFile>(text.substr(0, bar)), table);
        static const ap::logo::DetectInput input{};
        detector.Detect(input);
    } catch (const ap::Error&) {
    }
    return 0;
}
