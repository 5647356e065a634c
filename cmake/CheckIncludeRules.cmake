# cmake -DROOT=<source tree> -P CheckIncludeRules.cmake
# The include rules the compiler's paths cannot keep alone (docs/build.md):
#  - no include climbs out of its folder through a parent-directory path;
#  - shipped code and tools never include test helpers: neither testing/ nor a module's
#    *_test_support.h, outside tests, test helpers, benchmarks and fuzz targets.
# Prints every breach and fails when there is one.
set(areas drivers platform peers usermode tools testing bench fuzz)
set(breaches "")
foreach(area IN LISTS areas)
  file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE ${ROOT} ${ROOT}/${area}/*.h ${ROOT}/${area}/*.cpp)
  foreach(source IN LISTS sources)
    file(STRINGS ${ROOT}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    if(NOT includes)
      continue()
    endif()
    set(test_side FALSE)
    if(source MATCHES "^(testing|bench|fuzz)/" OR source MATCHES "_test\\.cpp$|_test_support\\.h$")
      set(test_side TRUE)
    endif()
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" header "${line}")
      if(header MATCHES "(^|/)\\.\\./")
        list(APPEND breaches "${source}: climbs out of its folder: \"${header}\"")
      endif()
      if(NOT test_side AND header MATCHES "^testing/|_test_support\\.h$")
        list(APPEND breaches "${source}: includes a test helper: \"${header}\"")
      endif()
    endforeach()
  endforeach()
endforeach()

if(breaches)
  list(JOIN breaches "\n" text)
  message(FATAL_ERROR "Include rules broken:\n${text}")
endif()
message(STATUS "Include rules kept")
