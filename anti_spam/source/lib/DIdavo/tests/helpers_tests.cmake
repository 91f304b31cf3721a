list(APPEND DIDAVO_HELPER_TEST_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ip_utils_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/digest_utils_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/file_utils_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/convert_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/squeeze_test.cpp)

# The test executable is made after this list is read.
cmake_language(DEFER CALL target_link_libraries didavo_tests PRIVATE vex_testing_transcode)
cmake_language(DEFER CALL target_compile_definitions didavo_tests PRIVATE
    VEX_SQUEEZE_TOOL="$<TARGET_FILE:vex_squeeze_tool>")
cmake_language(DEFER CALL add_dependencies didavo_tests vex_squeeze_tool)
