# Runs one command-tool scenario and compares its output with the expected lines.
# cmake -DTOOL=<command tool> -DSCRIPT=<scenario.jsonl> -DEXPECTED=<scenario.expected> -P run_scenario.cmake
execute_process(COMMAND ${TOOL} --stable ${SCRIPT} OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the command tool failed (${rc}):\n${errors}")
endif()
file(READ ${EXPECTED} expected)
if(NOT output STREQUAL expected)
  message(FATAL_ERROR "output differs from ${EXPECTED}:\n${output}")
endif()
