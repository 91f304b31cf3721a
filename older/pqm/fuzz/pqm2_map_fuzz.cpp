// Arbitrary bytes as a second-generation state file: opened and validated, the server choice run
// on what passed, then a configuration applied over it. An odd first byte sizes the file to one
// page, so that the later steps see the bytes at all.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "pqm/pqm2_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = pqmfuzz::Folder() + "/pqm2.map";
    std::vector<uint8_t> bytes(data, data + size);
    if (size > 0 && (data[0] & 1) != 0) bytes.resize(kPqm2Page);
    unlink(path.c_str());
    pqmfuzz::WriteFile(path, bytes.data(), bytes.size());
    pqm2_client_t record;
    std::memset(&record, 0, sizeof record);
    record.map_fd = -1;
    if (Pqm2MapFile::Open(&record, path.c_str()) >= 0) {
        unsigned seed = size;
        Pqm2ChooseServer(static_cast<Pqm2MapHeader*>(record.mapping), &seed);
        record.socket = -1;
        Pqm2_close(&record);
    }
    Pqm2Pair pair{const_cast<char*>("Pqm2Server"), const_cast<char*>("127.0.0.1:7")};
    Pqm2Config::Parse(&pair, 1, path.c_str());
    return 0;
}
