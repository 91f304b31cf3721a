# The engine helpers: files and folders, squeezed files, code pages, IP addresses, digests.
find_package(OpenSSL REQUIRED)

target_sources(vexsys PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/ip_utils.cpp
    ${CMAKE_CURRENT_LIST_DIR}/digest_utils.cpp
    ${CMAKE_CURRENT_LIST_DIR}/file_utils.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pcommon/convert.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pcommon/cp_tables.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SqueezeEntry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/squeeze.cpp)
target_include_directories(vexsys PUBLIC ${CMAKE_CURRENT_LIST_DIR}
    ${CMAKE_CURRENT_LIST_DIR}/../../transcoder/include)
target_link_libraries(vexsys PUBLIC OpenSSL::Crypto vex_squeeze)

vex_add_fuzz(inet_pton SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/inet_pton_fuzz.cpp LIBS vexsys
    CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/seeds/inet_pton)
vex_add_fuzz(utf8_to_8bit SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/utf8_to_8bit_fuzz.cpp LIBS vexsys
    CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/seeds/utf8_to_8bit)
vex_add_fuzz(unsqueeze_archive SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/unsqueeze_fuzz.cpp LIBS vexsys
    CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/seeds/unsqueeze)
