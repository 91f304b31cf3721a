# Tests of the system helpers, built into the framework's one test executable.
list(APPEND OXA_SYSTEM_TEST_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/datetime_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/file_names_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sync_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/system_info_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/wide_utf8_test.cpp)
