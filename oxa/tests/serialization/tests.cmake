# Tests of the serializers, built into the framework's one test executable.
list(APPEND OXA_SERIALIZATION_TEST_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/binary_serializer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/serializer_base_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/serializer_fixture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/serializer_services_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/storage_serializer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/value_test.cpp)

vex_add_fuzz(binary_deserialize SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/binary_deserialize_fuzz.cpp
    LIBS oxa vex_testing_serialization CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/seeds)

list(APPEND OXA_SERIALIZATION_TEST_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/keyed_object_store_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sdk_class_table_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/storage_fixture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/storage_round_trip_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/text_tree_storage_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/text_tree_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/values_free_adapter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/xml_storage_test.cpp)

vex_add_fuzz(xml_storage SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/xml_storage_fuzz.cpp
    LIBS oxa vex_testing_serialization CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/xml_seeds)
vex_add_fuzz(text_tree_storage SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/text_tree_storage_fuzz.cpp
    LIBS oxa vex_testing_serialization CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/text_tree_seeds)
