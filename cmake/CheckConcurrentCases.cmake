# Fails when a pattern of np_test(CONCURRENT) selects no case of its executable, so a renamed case
# cannot drop out of the ThreadSanitizer run unnoticed.
#   cmake -DTEST=<test executable> -DPATTERNS=<pattern>:<pattern>... -P CheckConcurrentCases.cmake
string(REPLACE ":" ";" patterns "${PATTERNS}")
foreach(pattern IN LISTS patterns)
  execute_process(COMMAND ${TEST} --gtest_list_tests --gtest_filter=${pattern}
                  OUTPUT_VARIABLE listed RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${TEST} --gtest_list_tests failed (${result})")
  endif()
  # A selected case is listed indented under its suite.
  if(NOT listed MATCHES "\n  [^ ]")
    message(FATAL_ERROR "CONCURRENT pattern '${pattern}' selects no case of ${TEST}")
  endif()
endforeach()
