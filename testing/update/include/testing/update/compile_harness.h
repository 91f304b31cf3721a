/*
 * Prepares a temporary folder and a compiler context, and lets the caller fill the folder and run
 * the compiler over it. Input files come first through Write or Squeeze, then WriteChecksums,
 * which reads them back from disk, and then Compile. Each Compile builds a new compiler over the
 * shared context and locator.
 */
#pragma once

// A compiler over a context with the image-signature stand-in and the engine interface, and an
// update folder that fuzz drivers and benchmarks write into, made once per process. Header only:
// those builds have no test libraries.

#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string>

#include "BuiltinParts.h"
#include "DIdavo/digest_utils.h"
#include "DIdavo/squeeze.h"
#include "EngineInterface.h"
#include "db_compiler.h"
#include "host_services.h"

namespace vextest {

struct CompileHarness {
    CompileHarness() {
        vex_set_log_level(VEX_LOG_QUIET);
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char pattern[] = "/tmp/vex-update-XXXXXX";
        folder = mkdtemp(pattern);
        // The final slash lets the other methods form a path by simply appending a name.
        folder += "/";
        context = CreateDynamicContext(vex_default_allocator());
        // Both registrations work on the context, so it has to exist first.
        IVHLibraryInitCallback(context, vex_default_allocator(), nullptr, 0);
        RegisterEngineInterface(context);
    }

    void Write(const std::string& name, const std::string& bytes) const {
        FILE* file = fopen((folder + name).c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), file);
        fclose(file);
    }

    void Squeeze(const std::string& name, const std::string& bytes) const {
        vex_sqz::squeeze_buffer_to_file(vex_default_allocator(), bytes.data(), bytes.size(),
                                        (folder + name).c_str(), nullptr);
    }

    static std::string Md5(const std::string& bytes) {
        // Room for 32 hex digits and the terminator.
        char hex[33];
        md5_buffer_hex(bytes.data(), bytes.size(), hex);
        return hex;
    }

    std::string Read(const std::string& name) const {
        std::string bytes;
        FILE* file = fopen((folder + name).c_str(), "rb");
        char buffer[65536];
        size_t n;
        // A file that cannot be opened reads as empty, so WriteChecksums lists the digest of empty
        // input for a missing name.
        while (file != nullptr && (n = fread(buffer, 1, sizeof buffer, file)) > 0)
            bytes.append(buffer, n);
        if (file != nullptr)
            fclose(file);
        return bytes;
    }

    // "data.check.keb" over the files, as md5sum writes it.
    void WriteChecksums(std::initializer_list<const char*> names) const {
        std::string sums;
        for (const char* name : names)
            sums += Md5(Read(name)) + "  " + name + "\n";
        Write("data.check.keb", sums);
    }

    int Compile() {
        DBCompiler compiler(&locator, context, vex_default_allocator());
        // Named strings keep the path pointers valid until Compile returns.
        const std::string out = folder + "out", base = folder + "out/base";
        compiler.SetPaths({folder.c_str(), out.c_str(), nullptr, base.c_str()});
        return compiler.Compile(false, false, 0);
    }

    std::string folder;
    dynamic_context_t* context;
    vextools::Locator locator;
};

}  // namespace vextest
