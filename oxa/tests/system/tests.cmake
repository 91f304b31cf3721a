# Tests of the system helpers, built into the framework's one test executable.
list(APPEND OXA_SYSTEM_TEST_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/datetime_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/failed_check_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/file_io_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/file_names_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/module_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sync_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/system_info_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/wide_utf8_test.cpp)

if(VEX_TESTS)
    vex_add_test_module(oxa_system_probe SOURCES ${CMAKE_CURRENT_LIST_DIR}/probe/probe_module.cpp)
    # The test executable is made after this file is read.
    cmake_language(DEFER CALL add_dependencies oxa_tests oxa_system_probe)
endif()

vex_add_fuzz(wide_utf8_decode SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/wide_utf8_decode_fuzz.cpp
    LIBS oxa CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/seeds)
