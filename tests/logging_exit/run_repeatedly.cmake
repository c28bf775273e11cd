# Runs PROGRAM with MODE RUNS times in WORK_DIR, each run in a fresh directory, and fails on
# the first run that does not end with status 0 within RUN_TIMEOUT seconds.
file(REMOVE_RECURSE "${WORK_DIR}")
foreach(run RANGE 1 ${RUNS})
  set(run_dir "${WORK_DIR}/${run}")
  file(MAKE_DIRECTORY "${run_dir}")
  execute_process(COMMAND "${PROGRAM}" "${MODE}"
    WORKING_DIRECTORY "${run_dir}"
    RESULT_VARIABLE status
    OUTPUT_VARIABLE output
    ERROR_VARIABLE errors
    TIMEOUT ${RUN_TIMEOUT})
  if(NOT status STREQUAL "0")
    string(SUBSTRING "${errors}" 0 4000 errors)
    message(FATAL_ERROR "run ${run} of '${MODE}' ended with: ${status}\n${errors}")
  endif()
  file(REMOVE_RECURSE "${run_dir}")
endforeach()
message(STATUS "${RUNS} runs of '${MODE}' ended cleanly")
