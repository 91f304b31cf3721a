// Configuration texts through both generations' readers, from memory and from a file: bounded,
// and a successful parse leaves a usable configuration.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "pqm/pqm_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const VEXAllocator* allocator = vex_get_allocator();
    const std::string path = pqmfuzz::Folder() + "/pqm.conf";
    // The file gets the same bytes as the in-memory text, so both rounds of the loop read one
    // input.
    pqmfuzz::WriteFile(path, data, size);
    const char* text = reinterpret_cast<const char*>(data);
    for (int from_file = 0; from_file < 2; ++from_file) {
        PqmConfig config(allocator);
        const bool ok = from_file ? config.ParseFile(path.c_str()) : config.Parse(text, size);
        // Success and an empty error text must go together: a failure without a message aborts as
        // well.
        if (ok != (config.error[0] == '\0')) abort();
        if (config.server_count < 0 || config.server_count > kPqmMaxStoredServers) abort();
        // strnlen returns the full array size when no terminator is found, so this also proves
        // that the password is terminated.
        if (ok && (config.rtt_update < 30 || strnlen(config.password, sizeof config.password) >= sizeof config.password)) {
            abort();
        }
        for (int i = 0; ok && i < config.server_count; ++i) {
            if (config.servers[i].port == 0 || config.servers[i].version == 0) abort();
        }
        Pqm2Pair* pairs = nullptr;
        int count = 0;
        const int read = from_file ? Pqm2Config::ReadPairs(allocator, path.c_str(), &pairs, &count)
                                   : Pqm2Config::ReadPairs(allocator, text, size, &pairs, &count);
        if (read == 0 && (count < 1 || count > kPqm2MaxPairs)) abort();
        // Runs after a failed read too, so pairs and count must agree on either outcome; FreePairs
        // is likewise called for both. A value may be null, but one that is set must fit in
        // kPqmValueRoom.
        for (int i = 0; i < count; ++i) {
            if (pairs[i].value != nullptr && strlen(pairs[i].value) > kPqmValueRoom) abort();
        }
        Pqm2Config::FreePairs(allocator, pairs, count);
    }
    return 0;
}
