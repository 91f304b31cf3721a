#pragma once

// The older engine's loader logs the MD5 of every technology library it opens. The digest is only
// logged, never compared; a file whose digest cannot be computed is not loaded.

#include "DIdavo/VEXAllocator.h"

// 0 after "Loaded library: <path>(md5:<digest>)" at debug level; calcmd5's code after
// "Can't calculate md5 checksum for library:<path>. Error code = <code>" at error level.
int LibraryChecksumStep(const VEXAllocator* allocator, const char* path);

// Makes LibraryChecksumStep the loader's step in the calling module (the older engine's
// InitLibrary); other modules' loaders keep none.
void InstallLibraryChecksumStep();
