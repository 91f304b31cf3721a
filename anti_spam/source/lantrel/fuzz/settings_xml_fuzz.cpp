// Arbitrary text as "lantrel_config.xml".

#include <stdio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/vex_log.h"
#include "lantrel/transport/Settings.h"
#include "sys_api/sys_factory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vex_set_log_level(VEX_LOG_QUIET);
    const VEXAllocator* allocator = vex_get_allocator();
    // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/lantrel_xml_fuzz_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return 0;
    }
    // The loader takes a path, so the input goes through a real file. After a short write the
    // parse is skipped, but the file is still removed below.
    const bool written = write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    if (written) {
        try {
            lantrel::sys_api::SysFactoryImpl factory(allocator);
            lantrel::Settings settings(allocator, &factory);
            settings.LoadSettingsFromXml(path);
        } catch (const VEXErrorException&) {
        }
    }
    unlink(path);
    return 0;
}
