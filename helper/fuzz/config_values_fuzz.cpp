// The conversions behind getInt, getBool and getDuration over arbitrary values.
#include <cstdint>
#include <string_view>

#include "ConfigValue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    (void)ConfigIntValue(value);
    (void)ConfigBoolValue(value);
    (void)ConfigDurationValue(value);
    return 0;
}
