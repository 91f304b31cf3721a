#pragma once

// VEX_OLDER_GENERATION, given to a target by vex_older_generation() (cmake/VexBuild.cmake), builds
// a source shared by both engine generations in its older form. Names declared between
// VEX_GENERATION_BEGIN and VEX_GENERATION_END then get symbols of their own, so that both forms of
// one source can be linked into one program (the tests of the older form link the newer wrapper).

#ifdef VEX_OLDER_GENERATION
#define VEX_GENERATION_BEGIN inline namespace older_generation {
#define VEX_GENERATION_END }
constexpr bool kVexOlderGeneration = true;
#else
#define VEX_GENERATION_BEGIN
#define VEX_GENERATION_END
constexpr bool kVexOlderGeneration = false;
#endif
