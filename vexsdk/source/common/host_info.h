#pragma once

// Working directories and the host lines an SDK engine traces when it starts.

#include <string>

#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"

namespace vexsdk {

// Makes sure a directory exists, creating missing parents (mode 0777 less the umask). A path that
// exists, whatever it names, is left alone. Throws oxa::CheckResultFailedException with
// "Error creating directory '<path>'" and the code of CreateDirectories.
void CreateDirectory(const std::string& path);
void CreateDirectory(const oxa::u16string_t& path);

// 0 when the path is a directory or a link to one afterwards; 0x80010109 when something else
// stands there; otherwise the mapped errno of lstat or mkdir.
oxa::result_t CreateDirectories(const oxa::u16string_t& path);

// Writes the host lines: OS and architecture, glibc version (level 700), LD_LIBRARY_PATH, TMPDIR,
// locale and current directory (level 800), each only when the tracer takes its level. Throws
// oxa::CheckResultFailedException when the current directory is traced and cannot be read.
void TraceEnvironment(oxa::IServiceLocator* locator);

}  // namespace vexsdk
