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

# np_module_sources(<out_var> <out_tests_var> [RECURSE]): the .cpp files of the current folder
# (and its subfolders with RECURSE), split into the module's own sources and its tests
# (*_test.cpp).
function(np_module_sources out_sources out_tests)
  if("RECURSE" IN_LIST ARGN)
    file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  else()
    file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  set(sources ${all})
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  set(tests ${all})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  set(${out_sources} ${sources} PARENT_SCOPE)
  set(${out_tests} ${tests} PARENT_SCOPE)
endfunction()

# np_driver(<name> EXPORTS <version script> [LINKS <libs...>]): a driver as a static library of
# its code and its own copy of the common kernel library (<name>_core, what its tests link), and
# a thin shared library lib<name>.so that exports exactly what the version script lists and binds
# its own symbols to itself.
function(np_driver name)
  cmake_parse_arguments(D "" "EXPORTS" "LINKS;TEST_LINKS" ${ARGN})
  np_module_sources(sources tests RECURSE)
  add_library(${name}_objects OBJECT ${sources})
  target_include_directories(${name}_objects PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name}_objects PUBLIC np_common_interface ${D_LINKS})

  add_library(${name}_core STATIC $<TARGET_OBJECTS:${name}_objects> $<TARGET_OBJECTS:np_common>)
  target_link_libraries(${name}_core PUBLIC ${name}_objects)

  add_library(${name} SHARED $<TARGET_OBJECTS:${name}_objects> $<TARGET_OBJECTS:np_common>)
  target_link_libraries(${name} PRIVATE ${D_LINKS})
  target_link_options(${name} PRIVATE -Wl,--version-script=${D_EXPORTS} -Wl,-Bsymbolic -Wl,-z,defs)
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${D_EXPORTS})

  # Modules register themselves when the image loads, so tests take every object of the archive.
  np_test(${name}_tests SOURCES ${tests} LIBS "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}_core>"
          np_testing_kernel ${D_TEST_LINKS})
endfunction()
