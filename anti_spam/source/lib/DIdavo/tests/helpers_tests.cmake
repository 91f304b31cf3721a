list(APPEND DIDAVO_HELPER_TEST_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ip_utils_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/digest_utils_test.cpp)
