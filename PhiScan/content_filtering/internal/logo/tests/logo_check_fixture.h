#pragma once

// One logo finder over the default bases of make_logo_bases.py, made once for a test program.

#include <memory>

#include "ap/cfg_file_system.h"
#include "internal/logo/logo_finder.h"
#include "logo_fixtures.h"
#include "memory_entries.h"

namespace logotest {

inline const ap::LogoFinder& Finder() {
    static const std::shared_ptr<ap::LogoFinder> finder = [] {
        auto files = std::make_shared<aptest::MemoryEntries>();
        for (const char* name : {"neurobase.neur", "l2o", "sums_db"}) files->Put(name, LogoBase(name));
        return ap::CreateLogoFinder(*ap::CreateCfgFileSystem(files));
    }();
    return *finder;
}

}  // namespace logotest
