// The type-list lookup and the checksum check over arbitrary texts: the input is the type list,
// a NUL byte, then the checksum file.

#include <cstddef>
#include <cstdint>
#include <string>

#include "testing/update/compile_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static vextest::CompileHarness harness;
    const std::string input(reinterpret_cast<const char*>(data), size);
    // Without a NUL the split is npos: the whole input becomes the type list and the checksum text
    // is empty.
    const size_t split = input.find('\0');
    const std::string list = input.substr(0, split);
    const std::string sums = split == std::string::npos ? "" : input.substr(split + 1);

    TEString<char> text(vex_default_allocator(), list.data(), static_cast<int64_t>(list.size()));
    TEString<char> value(vex_default_allocator());
    for (const char* tag : {"lua ", "cfb ", "ivh ", "torvik_rules ", "wip ", "qrx "}) {
        int64_t position = -1;
        // Each search starts one past the last hit, so the loop ends only if hits keep moving
        // forward. A position before start could repeat forever, and one at or past the length
        // lies outside the text; either traps and is reported as a crash.
        for (int64_t start = 0; FindTypeListEntry(text, tag, start, &position, &value) == 0 && position >= 0;
             start = position + 1) {
            if (position < start || position >= text.Length())
                __builtin_trap();
            IsPlainUpdateFileName(value);
        }
    }
    // The same input then goes through a whole compile, with only the base information fixed.
    harness.Write("data.set.keb", list);
    harness.Write("data.check.keb", sums);
    harness.Squeeze("data.set.idn.keb", "VEX anti-spam bases 6.1.1.27 core release 01.01.26 00:00:00 UTC 0");
    harness.Compile();
    return 0;
}
