# Project-wide compile settings and the helpers every module uses.

add_compile_options(-Wall -Wextra -Wshadow -Wno-missing-field-initializers)
if(NP_WERROR)
  add_compile_options(-Werror)
endif()

if(NP_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# np_test(<name> SOURCES <files...> LIBS <targets...>)
# One test executable per module; tests are discovered when CTest runs, so a build never
# executes test binaries.
function(np_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT T_SOURCES)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()

# np_module_sources(<out_var> <out_tests_var>): the .cpp files of the current folder, split into
# the module's own sources and its tests (*_test.cpp).
function(np_module_sources out_sources out_tests)
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources ${all})
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  set(tests ${all})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  set(${out_sources} ${sources} PARENT_SCOPE)
  set(${out_tests} ${tests} PARENT_SCOPE)
endfunction()
