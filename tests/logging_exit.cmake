# A host process that exits while its trigger loggers are still writing must neither crash
# nor hang: each mode is run many times as a real process.
add_executable(logging_exit_host ${CMAKE_CURRENT_LIST_DIR}/logging_exit/logging_exit_host.cpp)
target_link_libraries(logging_exit_host PRIVATE tidewell_core)
foreach(mode IN ITEMS return exit static failing)
  add_test(NAME logging_exit.${mode}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:logging_exit_host> -DMODE=${mode} -DRUNS=20
      -DRUN_TIMEOUT=60 -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/logging_exit/${mode}
      -P ${CMAKE_CURRENT_LIST_DIR}/logging_exit/run_repeatedly.cmake)
  set_tests_properties(logging_exit.${mode} PROPERTIES TIMEOUT 600 LABELS "cpp;threads")
endforeach()
