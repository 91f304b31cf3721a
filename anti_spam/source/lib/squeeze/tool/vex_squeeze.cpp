// vex-squeeze OUT FILE...: packs the files into one squeezed file, each entry named after its file.
#include <cstdio>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/squeeze.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUT FILE...\n", argv[0]);
        return 2;
    }
    vex_sqz::PrintfTracer tracer;
    return vex_sqz::squeeze_files_to_file(vex_default_allocator(), argv + 2, static_cast<size_t>(argc - 2), argv[1],
                                          &tracer) == 0
               ? 0
               : 1;
}
