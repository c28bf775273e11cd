# The C interface, seen from C hosts: the C test program, the example host run on a short
# recording, and a C consumer built against an installed copy through CMake and pkg-config.
if(NOT TARGET tidewell_shared)
  return()
endif()

set(TIDEWELL_C_API_DATA ${CMAKE_CURRENT_SOURCE_DIR}/data/c_api)

add_executable(c_api_test ${CMAKE_CURRENT_SOURCE_DIR}/c_api_test.c)
target_link_libraries(c_api_test PRIVATE tidewell_shared m)
target_compile_definitions(c_api_test PRIVATE TIDEWELL_C_API_DATA_DIR="${TIDEWELL_C_API_DATA}")
add_test(NAME c_api COMMAND c_api_test)
set_tests_properties(c_api PROPERTIES LABELS "c")

add_executable(tidewell_host ${PROJECT_SOURCE_DIR}/examples/c_host/tidewell_host.c)
target_link_libraries(tidewell_host PRIVATE tidewell_shared)
add_test(NAME c_host_example
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/c_api/check_host.sh $<TARGET_FILE:tidewell_host> ${TIDEWELL_C_API_DATA})
set_tests_properties(c_host_example PROPERTIES LABELS "c")

# Installs into a scratch prefix under the build tree and builds the example host against it.
# Sanitizer builds skip it: their library needs the sanitizer runtime in every consumer.
add_test(NAME c_api_install_consumer
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/c_api/check_install.sh ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR}
    ${PROJECT_SOURCE_DIR}/examples/c_host ${CMAKE_CURRENT_BINARY_DIR}/c_api_install ${TIDEWELL_C_API_DATA})
set_tests_properties(c_api_install_consumer PROPERTIES LABELS "c;nosan")
