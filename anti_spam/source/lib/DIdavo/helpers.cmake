# The engine helpers: files and folders, squeezed files, code pages, IP addresses, digests.
find_package(OpenSSL REQUIRED)

target_sources(vexsys PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/ip_utils.cpp
    ${CMAKE_CURRENT_LIST_DIR}/digest_utils.cpp)
target_link_libraries(vexsys PUBLIC OpenSSL::Crypto)

vex_add_fuzz(inet_pton SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/inet_pton_fuzz.cpp LIBS vexsys
    CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/seeds/inet_pton)
