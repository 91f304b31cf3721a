// The local shingle base opened over an arbitrary section 0x700000, then written back and read
// again.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <fcntl.h>

#include "LocalDb.h"

// The input bytes become the one section of a fresh temporary storage file, which LocalDb then
// opens, edits and closes twice, so the second round reads whatever the first left behind. The
// writer is destroyed before LocalDb touches the path.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const VEXAllocator* allocator = vex_default_allocator();
    char path[] = "/tmp/vex-local-base-fuzz-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return 0;
    // mkstemp serves only to reserve a unique name; the writer opens the path itself.
    close(fd);
    fstorage* writer = fstorage_create(allocator);
    if (fstorage_connect(writer, path, O_RDWR | O_CREAT | O_TRUNC, 0644, FSTORAGE_MODE_WRITE, nullptr) == 0) {
        fstorage_section* section = fstorage_section_create(writer, vex_engine::local_db::kLocalBaseSection);
        if (section != nullptr && fstorage_section_set_data(section, data, size) == 0) fstorage_append(writer);
    }
    fstorage_destroy(writer);
    for (int round = 0; round < 2; ++round) {
        vex_engine::local_db::LocalDb base(allocator, nullptr);
        if (base.Open(path) != 0) break;
        base.RemoveMime(1);
        base.Close();
    }
    unlink(path);
    // Open can set a file it rejects aside under this name.
    std::remove((std::string(path) + ".damaged").c_str());
    return 0;
}
