// Makes one long-path call between two marker opens, so that a trace of the process shows the
// system calls of that call alone. Usage: long_path_probe open PATH | remove-lone
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "LongPath.h"

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    int32_t descriptor = -1;
    oxa::result_t result = 0;
    close(open("/vex-probe-begin", O_RDONLY));
    if (std::strcmp(argv[1], "open") == 0 && argc == 3) {
        result = vex_engine::OpenFileAt(descriptor, argv[2], O_RDONLY | O_CLOEXEC, 0);
    } else if (std::strcmp(argv[1], "remove-lone") == 0) {
        const char16_t lone[] = {u'a', 0xD800, u'b', 0};
        result = vex_engine::RemoveFile(lone);
    } else {
        return 2;
    }
    close(open("/vex-probe-end", O_RDONLY));
    if (descriptor != -1)
        close(descriptor);
    std::printf("%08x\n", static_cast<unsigned>(result));
    return 0;
}
