#pragma once

// The publisher of a running instance: holds the working directory's instance lock and replaces
// "positive.base" and "negative.base" with each compiled pair, an 8-byte little-endian time stamp
// followed by the storage.

#include "lantrel/LantrelText.h"
#include "lantrel/compiler/LantrelBuffer.h"

namespace lantrel {

class LantrelDataProvider {
public:
    explicit LantrelDataProvider(const VEXAllocator* allocator);
    // Gives the lock back, then removes the lock file and the published files.
    virtual ~LantrelDataProvider();
    LantrelDataProvider(const LantrelDataProvider&) = delete;
    LantrelDataProvider& operator=(const LantrelDataProvider&) = delete;

    // 0, or 1 when the lock file cannot be opened or another instance holds it.
    int Init(const char* working_dir);
    // Publishes each non-empty update: 0, or 1 when a publication failed (a failed white one
    // skips the black one).
    int OnCompileComplete(const CompiledUpdate& white, const CompiledUpdate& black);

private:
    // Throws VEXErrorException 4 when the file cannot be written or renamed; the temporary file
    // is then removed and the published one left as it was.
    void WriteDataToFile(const CompiledUpdate& update, const Text& path, const Text& temporary);

    const VEXAllocator* allocator_;
    bool paths_built_ = false;
    Text working_dir_;
    Text white_path_;
    Text white_temporary_;
    Text black_path_;
    Text black_temporary_;
    Text lock_path_;
    int lock_fd_ = -1;
};

}  // namespace lantrel
