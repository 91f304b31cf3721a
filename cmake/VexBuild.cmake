# Common settings of every target of the tree, applied in one place.

if(VEX_SANITIZE)
    list(JOIN VEX_SANITIZE "," _vex_san)
    add_compile_options(-fsanitize=${_vex_san} -fno-omit-frame-pointer)
    if(NOT VEX_SANITIZE STREQUAL "thread")
        add_compile_options(-fno-sanitize-recover=all)
    endif()
    add_link_options(-fsanitize=${_vex_san})
endif()
if(VEX_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
# The sanitizers' XDR interceptors look up the routines they wrap when the program starts. The
# filtration library's XDR comes from libtirpc, which would otherwise arrive only with the
# engine module, after that lookup, leaving the interceptors with no routine to call: sanitized
# programs load libtirpc from the start.
if(VEX_SANITIZE OR VEX_FUZZ)
    find_library(VEX_TIRPC_LIBRARY tirpc REQUIRED)
    string(APPEND CMAKE_EXE_LINKER_FLAGS " -Wl,--push-state,--no-as-needed ${VEX_TIRPC_LIBRARY} -Wl,--pop-state")
endif()

set(VEX_FUZZ_MANIFEST "${CMAKE_BINARY_DIR}/fuzz-targets.txt")
set(VEX_BENCH_MANIFEST "${CMAKE_BINARY_DIR}/bench-targets.txt")
file(WRITE "${VEX_FUZZ_MANIFEST}" "")
file(WRITE "${VEX_BENCH_MANIFEST}" "")

# clang's sanitizer run time lives in the executable, so its shared objects can't be linked with -z defs.
if(VEX_FUZZ)
    set(_vex_module_link_options -Wl,--exclude-libs,ALL)
else()
    set(_vex_module_link_options -Wl,--exclude-libs,ALL -Wl,-z,defs)
endif()

# vex_add_module(<target> OUTPUT_NAME <file name> SOURCES ... [LIBS ...] [OUTPUT_DIRECTORY <dir>])
# A shared object with its exact shipped file name. It exports only what VEX_EXPORT marks, keeps
# its own copy of every static library it links, and lands in the dist folder unless told otherwise.
function(vex_add_module target)
    cmake_parse_arguments(ARG "" "OUTPUT_NAME;OUTPUT_DIRECTORY" "SOURCES;LIBS" ${ARGN})
    if(NOT ARG_OUTPUT_NAME)
        message(FATAL_ERROR "vex_add_module(${target}): OUTPUT_NAME is required")
    endif()
    if(NOT ARG_OUTPUT_DIRECTORY)
        set(ARG_OUTPUT_DIRECTORY "${VEX_DIST_DIR}")
    endif()
    add_library(${target} SHARED ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE vex_export ${ARG_LIBS})
    target_link_options(${target} PRIVATE ${_vex_module_link_options})
    set_target_properties(${target} PROPERTIES
        PREFIX "" SUFFIX "" OUTPUT_NAME "${ARG_OUTPUT_NAME}"
        LIBRARY_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIRECTORY}"
        BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
endfunction()

# vex_add_program(<target> OUTPUT_NAME <file name> SOURCES ... [LIBS ...])
# A shipped program: in the dist folder, finding its libraries beside itself.
function(vex_add_program target)
    cmake_parse_arguments(ARG "" "OUTPUT_NAME" "SOURCES;LIBS" ${ARGN})
    add_executable(${target} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE vex_export ${ARG_LIBS})
    set_target_properties(${target} PROPERTIES
        OUTPUT_NAME "${ARG_OUTPUT_NAME}"
        RUNTIME_OUTPUT_DIRECTORY "${VEX_DIST_DIR}"
        BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
endfunction()

# vex_add_test_module(<target> SOURCES ... [LIBS ...])
# A module built only for tests, beside the test executables (testing::ModulePath finds it).
# The folders of the test modules that stand in for shipped ones, known before any folder is read:
# tests earlier in the build order put them first on LD_LIBRARY_PATH.
set(VEX_FAKE_LOADER_DIR "${CMAKE_BINARY_DIR}/test-modules/fake_loader")
set(VEX_NETWEAVE_STUB_DIR "${CMAKE_BINARY_DIR}/test-modules/netweave")
set(VEX_RECORDING_FACADE_DIR "${CMAKE_BINARY_DIR}/test-modules/recording_facade")
set(VEX_REPUTE_DOUBLE_DIR "${CMAKE_BINARY_DIR}/test-modules/repute_double")
set(VEX_REPUTE_NO_ENTRY_DIR "${CMAKE_BINARY_DIR}/test-modules/repute_no_entry")
set(VEX_SCRIPTED_FACADE_DIR "${CMAKE_BINARY_DIR}/test-modules/scripted_facade")

function(vex_add_test_module target)
    if(NOT VEX_TESTS)
        return()
    endif()
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    vex_add_module(${target} OUTPUT_NAME "${target}.so" OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/test-modules"
        SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS})
endfunction()

# vex_add_gtest(<target> SOURCES ... [LIBS ...] [DEPENDS ...] [RESOURCE_LOCK <name>] [ENVIRONMENT <NAME=value>])
# One GoogleTest executable of a component. Its tests find their fixtures in tests/data beside the
# calling CMakeLists.txt and the test modules of the tree. RESOURCE_LOCK keeps its tests from
# running beside other tests that hold the same lock (a fixed port, for example). ENVIRONMENT
# sets one variable for each of its tests (LD_LIBRARY_PATH to the dist folder, say).
function(vex_add_gtest target)
    if(NOT VEX_TESTS)
        return()
    endif()
    cmake_parse_arguments(ARG "" "RESOURCE_LOCK;ENVIRONMENT" "SOURCES;LIBS;DEPENDS" ${ARGN})
    add_executable(${target} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE vex_testing ${ARG_LIBS})
    target_compile_definitions(${target} PRIVATE
        VEX_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data"
        VEX_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}"
        VEX_TEST_MODULE_DIR="${CMAKE_BINARY_DIR}/test-modules"
        VEX_DIST_DIR="${VEX_DIST_DIR}")
    if(ARG_DEPENDS)
        add_dependencies(${target} ${ARG_DEPENDS})
    endif()
    set(properties)
    if(ARG_RESOURCE_LOCK)
        list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
    endif()
    if(ARG_ENVIRONMENT)
        list(APPEND properties ENVIRONMENT "${ARG_ENVIRONMENT}")
    endif()
    if(properties)
        set(properties PROPERTIES ${properties})
    endif()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" ${properties})
endfunction()

# vex_write_vexlog_conf(<target>)
# The SDK's trace settings beside a test program: file destination into the program's own trace
# folder (VEX_TRACE_DIR in its code), which testing/trace's log reader reads. The level is DBG, the
# highest the settings file can name.
function(vex_write_vexlog_conf target)
    set(dir "${CMAKE_CURRENT_BINARY_DIR}/trace-${target}")
    file(MAKE_DIRECTORY "${dir}")
    file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/vexlog.conf"
        "<?xml version=\"1.0\"?>\n<Logging>\n  <Dir>${dir}</Dir>\n  <Level>dbg</Level>\n  <SizeLimit>0</SizeLimit>\n"
        "  <CleanOld>no</CleanOld>\n  <WriteToSyslog>no</WriteToSyslog>\n</Logging>\n")
    target_compile_definitions(${target} PRIVATE VEX_TRACE_DIR="${dir}"
        VEX_VEXLOG_CONF="${CMAKE_CURRENT_BINARY_DIR}/vexlog.conf")
endfunction()

# vex_add_fuzz(<name> SOURCES ... [LIBS ...] CORPUS <seed folder>)
# A libFuzzer target (LLVMFuzzerTestOneInput). In the fuzz configuration it is a libFuzzer
# executable run by `make fuzz`; in the test configuration a replay driver runs it over its seeds
# as an ordinary test.
function(vex_add_fuzz name)
    cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
    get_filename_component(corpus "${ARG_CORPUS}" ABSOLUTE)
    set(target fuzz_${name})
    if(VEX_FUZZ)
        add_executable(${target} ${ARG_SOURCES})
        target_link_libraries(${target} PRIVATE ${ARG_LIBS})
        target_link_options(${target} PRIVATE -fsanitize=fuzzer)
        set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz-bin")
        file(APPEND "${VEX_FUZZ_MANIFEST}" "${CMAKE_BINARY_DIR}/fuzz-bin/${target} ${corpus}\n")
    elseif(VEX_TESTS)
        add_executable(${target} ${ARG_SOURCES})
        target_link_libraries(${target} PRIVATE vex_fuzz_replay ${ARG_LIBS})
        add_test(NAME fuzz.${name}.seeds COMMAND ${target} "${corpus}")
    endif()
endfunction()

# vex_add_bench(<target> SOURCES ... [LIBS ...])
# A Google Benchmark executable, run by `make bench`.
function(vex_add_bench target)
    if(NOT VEX_BENCH)
        return()
    endif()
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${target} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE benchmark::benchmark_main ${ARG_LIBS})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench-bin")
    file(APPEND "${VEX_BENCH_MANIFEST}" "${CMAKE_BINARY_DIR}/bench-bin/${target}\n")
endfunction()

# vex_write_target_links(<file>)
# Writes one line per project target, "<target> <linked target> ...", with the targets its
# LINK_LIBRARIES and INTERFACE_LINK_LIBRARIES name (generator expressions and outside libraries
# left out), so that a test can refuse a loop among the project's targets.
function(vex_write_target_links file)
    set(_dirs "${PROJECT_SOURCE_DIR}")
    set(_targets "")
    while(_dirs)
        list(POP_FRONT _dirs _dir)
        get_property(_sub DIRECTORY "${_dir}" PROPERTY SUBDIRECTORIES)
        get_property(_own DIRECTORY "${_dir}" PROPERTY BUILDSYSTEM_TARGETS)
        list(APPEND _dirs ${_sub})
        list(APPEND _targets ${_own})
    endwhile()
    set(_text "")
    foreach(_target IN LISTS _targets)
        get_target_property(_type ${_target} TYPE)
        if(_type STREQUAL "UTILITY")
            continue()
        endif()
        set(_links "")
        foreach(_property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
            get_target_property(_named ${_target} ${_property})
            if(_named)
                list(APPEND _links ${_named})
            endif()
        endforeach()
        set(_line "${_target}")
        foreach(_link IN LISTS _links)
            if(NOT _link MATCHES "^\\$<" AND TARGET "${_link}" AND "${_link}" IN_LIST _targets)
                string(APPEND _line " ${_link}")
            endif()
        endforeach()
        string(APPEND _text "${_line}\n")
    endforeach()
    file(WRITE "${file}" "${_text}")
endfunction()

# vex_older_generation(<target>)
# The one switch of the older engine generation: a source shared by both generations builds its
# older form where it sees VEX_OLDER_GENERATION (include/vex_generation.h). Public, so that a test
# linking the target reads the shared headers in the same form.
function(vex_older_generation target)
    target_compile_definitions(${target} PUBLIC VEX_OLDER_GENERATION=1)
endfunction()
