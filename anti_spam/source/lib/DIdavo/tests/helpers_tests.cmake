list(APPEND DIDAVO_HELPER_TEST_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ip_utils_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/digest_utils_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/file_utils_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/convert_test.cpp)

# The test executable is made after this list is read.
cmake_language(DEFER CALL target_link_libraries didavo_tests PRIVATE vex_testing_transcode)
