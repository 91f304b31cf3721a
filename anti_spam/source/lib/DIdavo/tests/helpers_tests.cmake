list(APPEND DIDAVO_HELPER_TEST_SOURCES
    ip_utils_test.cpp
    digest_utils_test.cpp
    file_utils_test.cpp
    convert_test.cpp
    squeeze_test.cpp)
list(APPEND DIDAVO_HELPER_TEST_LIBS vex_testing_transcode)

# The squeezed-file tests run the packing tool; the test executable is made after this file is read.
if(VEX_TESTS)
    cmake_language(DEFER CALL target_compile_definitions didavo_tests PRIVATE
        VEX_SQUEEZE_TOOL="$<TARGET_FILE:vex_squeeze_tool>"
        VEX_CP_SOURCE_DIR="${CMAKE_CURRENT_LIST_DIR}/../pcommon")
    cmake_language(DEFER CALL add_dependencies didavo_tests vex_squeeze_tool)
endif()
