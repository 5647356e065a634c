# Project-wide compile settings and the helpers every module uses (docs/build.md).

add_compile_options(-Wall -Wextra -Wshadow -Wno-missing-field-initializers)
# GCC 12 at -O3 reports an overlapping copy inside std::string's operator+ (a literal plus a
# temporary string) that cannot happen (its bug 105329); later releases no longer do.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()
if(NP_WERROR)
  add_compile_options(-Werror)
endif()

# A faster linker where the machine has one (scripts/setup installs mold): a tree links over a
# hundred executables, and the default linker spends most of that time.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=mold NP_HAVE_MOLD)
if(NP_HAVE_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

if(NP_SANITIZE)
  # The code under test is built optimised as it ships, so the tests also catch what only
  # optimisation exposes (undefined behaviour, races, reliance on the compiler's choices). A report
  # needs only line tables, which compile faster than full debug information.
  add_compile_options(-O2 -g1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(NP_TSAN)
  # The concurrent cases under ThreadSanitizer (target concurrent_tests), at -O1; a report needs
  # only line tables, which compile faster than full debug information.
  # ThreadSanitizer cannot share a process with AddressSanitizer, hence a tree of its own.
  if(NP_SANITIZE OR NP_FUZZ)
    message(FATAL_ERROR "NP_TSAN cannot be combined with NP_SANITIZE or NP_FUZZ")
  endif()
  add_compile_options(-O1 -g1 -fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(NP_FUZZ)
  # The product's code is instrumented for the fuzzers' coverage; the targets add libFuzzer's main.
  # What lies outside the product's folders goes without it (np_support_code_flags).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# AddressSanitizer as clang builds it, for a shorter build (docs/build.md):
#  - without the fake stacks that find a use after return: the runtime looks for one only when
#    ASAN_OPTIONS asks (detect_stack_use_after_return), which nothing here does, yet every function
#    with a local array paid for them in its compile;
#  - the tests and benchmarks load the runtime as a shared library instead of each copying it in:
#    the tree links about a hundred and fifty of them. The runtime's folder goes on their search
#    path. The fuzz targets keep the static runtime (libFuzzer's link puts the C++ library ahead of
#    a shared one, which has to come first), and so do the few tools.
if((NP_SANITIZE OR NP_FUZZ) AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-fsanitize-address-use-after-return=never)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so
                  OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(IS_ABSOLUTE "${asan_runtime}" AND EXISTS "${asan_runtime}")
    get_filename_component(asan_runtime_dir ${asan_runtime} DIRECTORY)
    add_link_options("$<$<BOOL:$<TARGET_PROPERTY:NP_TEST_EXECUTABLE>>:-shared-libasan;LINKER:-rpath,${asan_runtime_dir}>")
  endif()
endif()

# np_module_sources(<out_sources> <out_tests> [FOLDERS <subfolders...>]): the .cpp files of the
# current folder and of the FOLDERS below it, split into the module's own sources and its tests
# (*_test.cpp).
function(np_module_sources out_sources out_tests)
  cmake_parse_arguments(M "" "" "FOLDERS" ${ARGN})
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(folder IN LISTS M_FOLDERS)
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  endforeach()
  file(GLOB all CONFIGURE_DEPENDS ${patterns})
  set(sources ${all})
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  set(tests ${all})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  set(${out_sources} ${sources} PARENT_SCOPE)
  set(${out_tests} ${tests} PARENT_SCOPE)
endfunction()

# The executables that hold concurrent cases (np_test CONCURRENT), so a tree can build just those.
if(NP_TESTS)
  add_custom_target(concurrent_tests)
endif()

# np_test_flags(<target>): what every test executable compiles with, so that they can all share
# one precompiled header.
function(np_test_flags target)
  set_target_properties(${target} PROPERTIES NP_TEST_EXECUTABLE ON)
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock)
  np_checking_body_flags(${target})
endfunction()

# np_checking_body_flags(<target>): a test's or benchmark's own code in the checking trees. Its
# bodies (large expansions of the assertion macros, benchmark loops that run once there) compile
# about twice as fast at -O0; the code they exercise, in its own libraries, stays optimised. They
# keep AddressSanitizer, whose red zones round the buffers they hand that code catch its overruns,
# but not UndefinedBehaviorSanitizer's checks of their own arithmetic and casts, which take a third
# of their compile; the code under test keeps those. No fuzz target links them, so they go without
# the fuzzers' coverage instrumentation, which would nearly double their compile and slow every
# comparison they make.
function(np_checking_body_flags target)
  if(NP_SANITIZE OR NP_TSAN)
    target_compile_options(${target} PRIVATE -O0 -g1)
  endif()
  if(NP_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
  if(NP_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()

# np_stand_in_flags(<target>): a stand-in's code (platform/) in the checking trees. It runs under
# every test, but what the tests check is the product's code over it, so it compiles at -O0, about
# a third of its compile at -O2, and keeps both sanitizers, whose reports of the stand-in's own
# faults the tests need. No fuzz target tests it (but the sources np_fuzzed_code names), so it goes
# without the fuzzers' coverage.
function(np_stand_in_flags target)
  if(NP_SANITIZE OR NP_TSAN)
    target_compile_options(${target} PRIVATE -O0 -g1)
  endif()
  if(NP_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()

# np_fuzzed_code(<target> [SOURCES <files...>]): code outside the product's folders that a fuzz
# target tests, a parser of outside input: all of <target>, or the named sources of it, keep the
# flags the product's code compiles with, the fuzzers' coverage included (np_support_code_flags).
function(np_fuzzed_code target)
  cmake_parse_arguments(F "" "" "SOURCES" ${ARGN})
  if(NOT F_SOURCES)
    set_property(TARGET ${target} PROPERTY NP_FUZZED_CODE ON)
    return()
  endif()
  get_target_property(target_dir ${target} SOURCE_DIR)
  list(TRANSFORM F_SOURCES PREPEND ${target_dir}/)
  set_property(TARGET ${target} APPEND PROPERTY NP_FUZZED_SOURCES ${F_SOURCES})
endfunction()

# np_support_code_flags(): called once, at the end of the top-level file (before the batches are
# made, since a source with options of its own stays out of them). In the checking trees the
# libraries and programs outside the product's folders compile for a short build: the stand-ins
# with np_stand_in_flags; the tools, test helpers and peers, which only tests run there, as a
# test's own code (np_checking_body_flags). The product's code (drivers/, usermode/) and the fuzz
# targets keep the tree's flags. In the release tree the host tools, which nothing ships and the
# benchmarks use only to set up their inputs, compile at -O1: GCC's -O3 took a fifth longer, and
# -O2 no less.
function(np_support_code_flags)
  np_code_targets(targets)
  foreach(target IN LISTS targets)
    get_target_property(test_executable ${target} NP_TEST_EXECUTABLE)
    get_target_property(fuzzed ${target} NP_FUZZED_CODE)
    if(test_executable OR fuzzed)
      continue()
    endif()
    get_target_property(source_dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${source_dir})
    string(REGEX REPLACE "/.*$" "" area "${folder}")
    if(area STREQUAL "platform")
      np_stand_in_flags(${target})
      get_target_property(fuzzed_sources ${target} NP_FUZZED_SOURCES)
      if(fuzzed_sources AND NP_FUZZ)
        set(product_flags -fsanitize=fuzzer-no-link)
        if(NP_SANITIZE)
          list(PREPEND product_flags -O2)
        endif()
        set_source_files_properties(${fuzzed_sources} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS "${product_flags}")
      endif()
    elseif(area MATCHES "^(tools|testing|peers)$")
      np_checking_body_flags(${target})
      if(CMAKE_BUILD_TYPE STREQUAL "Release" AND area STREQUAL "tools")
        target_compile_options(${target} PRIVATE -O1)
      endif()
    endif()
  endforeach()
endfunction()

# np_shared_pch(<name> [FLAGS <function>] [OPTIONS <options...>] [LINKS <targets...>] [LIBRARY]
#               HEADERS <headers...>): the headers precompiled once for all the targets that compile
# with the settings the function <FLAGS> gives, the OPTIONS and the compile options the LINKS bring
# (and reuse <name> with target_precompile_headers(... REUSE_FROM <name>)): executables, or with
# LIBRARY libraries. The headers are not the project's but for the JSON instantiations of cmake/pch/
# and the benchmarks' kernel helpers, so a change to the rest of the project rebuilds no header.
function(np_shared_pch name)
  cmake_parse_arguments(P "LIBRARY" "FLAGS" "HEADERS;OPTIONS;LINKS" ${ARGN})
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/${name}/empty.cpp CONTENT "")
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/${name}/empty.cpp)
  # Compiled as its users' code is (position-independent executable, or position-independent code
  # for libraries): clang refuses a header precompiled otherwise.
  if(NOT P_LIBRARY)
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${name} PRIVATE -fPIE)
  endif()
  if(P_FLAGS)
    cmake_language(CALL ${P_FLAGS} ${name})
  endif()
  target_compile_options(${name} PRIVATE ${P_OPTIONS})
  target_link_libraries(${name} PRIVATE ${P_LINKS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Without its time stamp the header can be cached (scripts/build sets ccache's sloppiness).
    target_compile_options(${name} PRIVATE -Xclang -fno-pch-timestamp)
  endif()
  target_precompile_headers(${name} PRIVATE ${P_HEADERS})
endfunction()

# nlohmann's JSON (sd87c's and nphost's inputs and outputs), found at the top so that the functions
# the top-level file calls at its end see its target (np_links_json).
find_package(nlohmann_json 3 REQUIRED)

# GoogleTest, GoogleMock and the standard headers most tests include, parsed once for all of them:
# about a third of a test unit's compile.
if(NP_TESTS)
  find_package(GTest REQUIRED)
  # <filesystem>, <fstream>, <span> and <deque> too: most test units include them through the
  # project's headers, and <filesystem> alone took 0.3 s of each, with the instantiations its
  # path's inline members ask for (string<wchar_t> and the like) another 0.05 s.
  set(np_test_pch_headers <gtest/gtest.h> <gmock/gmock.h> <algorithm> <atomic> <cstring> <deque> <filesystem>
                          <fstream> <functional> <memory> <optional> <span> <string> <vector>)
  np_shared_pch(np_test_pch FLAGS np_test_flags HEADERS ${np_test_pch_headers})
  # The tests that link nlohmann's JSON share one with it and with what they all instantiate of it
  # (np_json_test_pch), in the clang trees, as the code they test does (CodePch.cmake).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    np_shared_pch(np_test_json_pch FLAGS np_test_flags LINKS nlohmann_json::nlohmann_json
                  HEADERS ${np_test_pch_headers} ${CMAKE_CURRENT_LIST_DIR}/pch/json_test_uses.h)
  endif()
endif()

# np_json_test_pch(): the test executables that link nlohmann's JSON take the tests' header with
# JSON in it (np_test_json_pch): their units spent 3 of 10 to 12 seconds instantiating its parser,
# serializer and GoogleTest's comparisons of its values, each for itself. Called once, at the end
# of the top-level file, when every target they link is known.
function(np_json_test_pch)
  if(NOT TARGET np_test_json_pch)
    return()
  endif()
  np_code_targets(targets)
  foreach(target IN LISTS targets)
    get_target_property(reused_header ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(NOT reused_header STREQUAL "np_test_pch")
      continue()
    endif()
    np_links_json(json ${target})
    if(json)
      set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM np_test_json_pch)
      add_dependencies(${target} np_test_json_pch)
    endif()
  endforeach()
endfunction()

# np_concurrent_sources(<out_sources> <name> SOURCES <files...> PATTERNS <gtest patterns...>)
# The test sources that define a case of a suite the patterns name (Suite.Case, Suite.*,
# */Suite.*), so the ThreadSanitizer tree compiles only those; fails when a pattern's suite is
# defined nowhere. The tree configures again when a test source changes.
function(np_concurrent_sources out_sources name)
  cmake_parse_arguments(S "" "" "SOURCES;PATTERNS" ${ARGN})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${S_SOURCES})
  set(kept)
  foreach(pattern IN LISTS S_PATTERNS)
    string(REGEX REPLACE "\\..*$" "" suite "${pattern}")
    string(REGEX REPLACE "^.*/" "" suite "${suite}")
    string(REPLACE "*" "[A-Za-z0-9_]*" suite "${suite}")
    string(REPLACE "?" "[A-Za-z0-9_]" suite "${suite}")
    set(found FALSE)
    foreach(source IN LISTS S_SOURCES)
      file(READ ${source} text)
      if(text MATCHES "TEST(_F|_P)?\\([ \n]*${suite}[ \n]*,")
        list(APPEND kept ${source})
        set(found TRUE)
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "${name}: no test source defines the suite of CONCURRENT pattern '${pattern}'")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES kept)
  set(${out_sources} ${kept} PARENT_SCOPE)
endfunction()

# np_unity_sources(<out> <name> <base dir> <binary dir> <sources...>): the C++ sources grouped
# NP_UNITY_BATCH to a generated translation unit (0: all in one), other files passed on. Each unit
# includes its sources by their paths from <base dir>, which the caller puts on the include path:
# CMake's own unity files name them by absolute path, so a clone elsewhere on the machine would miss
# the compiler cache for every unit, while these units are the same text in any checkout.
function(np_unity_sources out name base_dir binary_dir)
  set(kept)
  set(units_of)
  foreach(source IN LISTS ARGN)
    if(source MATCHES "\\.cpp$")
      list(APPEND units_of ${source})
    else()
      list(APPEND kept ${source})
    endif()
  endforeach()
  list(LENGTH units_of total)
  set(size ${NP_UNITY_BATCH})
  if(size LESS_EQUAL 0)
    set(size ${total})
  endif()
  set(first 0)
  set(index 0)
  while(first LESS total)
    list(SUBLIST units_of ${first} ${size} batch)
    set(text "")
    foreach(source IN LISTS batch)
      get_filename_component(absolute ${source} ABSOLUTE BASE_DIR ${base_dir})
      file(RELATIVE_PATH relative ${base_dir} ${absolute})
      string(APPEND text "#include \"${relative}\"\n")
    endforeach()
    set(unit ${binary_dir}/${name}_unity/unit_${index}.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "${text}" @ONLY)
    list(APPEND kept ${unit})
    math(EXPR first "${first} + ${size}")
    math(EXPR index "${index} + 1")
  endwhile()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# np_unity_code_targets(): every library and executable of the tree that is not a test compiles its
# C++ sources in batches too (np_unity_sources), which takes two thirds off a cold build: most of a
# source's compile is the headers it includes. A source with compile settings of its own, or marked
# SKIP_UNITY_BUILD_INCLUSION, stays a unit of its own. So what the sources of one target define at file scope, anonymous namespaces
# included, needs names that differ between them (docs/build.md). Called once, at the end of the
# top-level file.
function(np_unity_code_targets)
  np_code_targets(targets)
  set(tree_batch ${NP_UNITY_BATCH})
  foreach(target IN LISTS targets)
    # A target may batch its sources otherwise (its NP_UNITY_BATCH property, 0: all in one unit).
    get_target_property(NP_UNITY_BATCH ${target} NP_UNITY_BATCH)
    if(NOT NP_UNITY_BATCH AND NOT NP_UNITY_BATCH STREQUAL "0")
      set(NP_UNITY_BATCH ${tree_batch})
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    get_target_property(binary_dir ${target} BINARY_DIR)
    set(batched)
    set(kept)
    foreach(source IN LISTS sources)
      set(own_settings FALSE)
      if(source MATCHES "\\.cpp$" AND NOT source MATCHES "^\\$<")
        get_filename_component(absolute ${source} ABSOLUTE BASE_DIR ${source_dir})
        foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
                         SKIP_UNITY_BUILD_INCLUSION)
          get_source_file_property(value ${absolute} TARGET_DIRECTORY ${target} ${property})
          if(value)
            set(own_settings TRUE)
          endif()
        endforeach()
        cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${absolute} generated)
        if(NOT own_settings AND NOT generated)
          list(APPEND batched ${absolute})
          continue()
        endif()
      endif()
      list(APPEND kept ${source})
    endforeach()
    list(LENGTH batched count)
    if(count LESS 2)
      continue()
    endif()
    np_unity_sources(units ${target} ${source_dir} ${binary_dir} ${batched})
    set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${units})
    target_include_directories(${target} PRIVATE ${source_dir})
  endforeach()
endfunction()

# np_code_targets(<out>): the libraries and executables of the tree, those that compile code.
function(np_code_targets out)
  np_targets_below(targets ${CMAKE_SOURCE_DIR})
  set(code)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      list(APPEND code ${target})
    endif()
  endforeach()
  set(${out} ${code} PARENT_SCOPE)
endfunction()

# np_targets_below(<out> <dir>): the targets defined in <dir> and its subdirectories.
function(np_targets_below out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    np_targets_below(below ${subdir})
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# np_test(<name> SOURCES <files...> LIBS <targets...> [SHARDS <n>] [DEATH_SHARDS <n>]
#         [DEFINITIONS <defs...>] [DEPENDS <targets...>] [CONCURRENT <gtest patterns...>])
# One test executable per module, run by CTest as one entry, or as <n> entries that each run one
# GoogleTest shard of it. Nothing when the tree is built without tests (NP_TESTS off).
# DEATH_SHARDS takes the death tests (suites named *DeathTest, GoogleTest's convention) out of
# those entries into <n> of their own, <name>/death[/<i>]: each death test runs the executable
# again, so where there are many they take most of its time, and alone they run beside the rest.
# CONCURRENT names the cases in which several threads touch shared state (docs/build.md). The
# ThreadSanitizer tree (NP_TSAN) builds only the executables that have such cases, from the
# sources that define them, and runs just those cases, labelled `concurrent`, beside a check that
# each pattern still selects a case; every other tree runs them with the rest.
function(np_test name)
  cmake_parse_arguments(T "" "SHARDS;DEATH_SHARDS" "SOURCES;LIBS;DEFINITIONS;DEPENDS;CONCURRENT" ${ARGN})
  if(NOT NP_TESTS OR NOT T_SOURCES OR (NP_TSAN AND NOT T_CONCURRENT))
    return()
  endif()
  if(NP_TSAN)
    np_concurrent_sources(T_SOURCES ${name} SOURCES ${T_SOURCES} PATTERNS ${T_CONCURRENT})
  endif()
  # Each test source spends most of its compile on the GoogleTest and GoogleMock headers, so the
  # sources compile in batches of NP_UNITY_BATCH, one translation unit each (docs/build.md).
  np_unity_sources(units ${name} ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR} ${T_SOURCES})
  add_executable(${name} ${units})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main)
  np_test_flags(${name})
  target_precompile_headers(${name} REUSE_FROM np_test_pch)
  if(T_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${T_DEFINITIONS})
  endif()
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  if(T_CONCURRENT)
    add_dependencies(concurrent_tests ${name})
  endif()
  # --gtest_brief: a passing case prints nothing, a failing one its name and message. The cases run
  # in an order shuffled by NP_TEST_SEED, so none can lean on what an earlier one left behind.
  set(run_flags --gtest_brief=1 --gtest_shuffle --gtest_random_seed=${NP_TEST_SEED})
  if(NP_TSAN)
    list(JOIN T_CONCURRENT ":" filter)
    add_test(NAME ${name} COMMAND ${name} ${run_flags} --gtest_filter=${filter})
    add_test(NAME ${name}/selection
             COMMAND ${CMAKE_COMMAND} -DTEST=$<TARGET_FILE:${name}> -DPATTERNS=${filter}
                     -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/CheckConcurrentCases.cmake)
    set_tests_properties(${name} ${name}/selection PROPERTIES TIMEOUT 900 LABELS concurrent)
    return()
  endif()

  if(NOT T_DEATH_SHARDS)
    np_test_entries(${name} ${name} "${T_SHARDS}" ${run_flags})
    return()
  endif()
  # The suite names GoogleTest itself runs first as death tests, as full-name patterns: Suite.Case,
  # Prefix/Suite.Case/Param for a parameterized suite, Suite/Type.Case for a typed one.
  set(death_cases "*DeathTest.*:*DeathTest/*.*")
  np_test_entries(${name} ${name} "${T_SHARDS}" ${run_flags} --gtest_filter=-${death_cases})
  np_test_entries(${name}/death ${name} "${T_DEATH_SHARDS}" ${run_flags} --gtest_filter=${death_cases})
endfunction()

# np_test_entries(<entry> <executable> <shards> <arguments...>): the CTest entry <entry> running the
# executable with the arguments, or with <shards> of 2 or more, <entry>/<i> running shard i each.
function(np_test_entries entry executable shards)
  if(NOT shards OR shards LESS 2)
    add_test(NAME ${entry} COMMAND ${executable} ${ARGN})
    set_tests_properties(${entry} PROPERTIES TIMEOUT 900 LABELS test)
    return()
  endif()
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    add_test(NAME ${entry}/${index} COMMAND ${executable} ${ARGN})
    set_tests_properties(${entry}/${index} PROPERTIES TIMEOUT 900 LABELS test
                         ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}")
  endforeach()
endfunction()

# np_component(<name> DRIVER <driver> [USES <components...>] [LINKS <targets...>] [TESTS_ALONE]
#              [TEST_LIBS <targets...>] [SHARDS <n>] [TEST_DEFINITIONS <defs...>]
#              [CONCURRENT <gtest patterns...> [CONCURRENT_TEST_LIBS <targets...>]])
# One component of a driver, in a folder of its own: its sources as an object library compiled
# once for the driver (np_component_library), and its tests (*_test.cpp) as <name>_tests. The
# driver's modules register themselves when its image loads, so tests that start the driver link
# all of it. TESTS_ALONE tests need no start: they link the component's objects, those of the
# components it uses and the common library run as the driver "Test", so a name the component
# takes from a component it does not declare fails their link. CONCURRENT_TEST_LIBS, when given,
# are what the sources of the concurrent cases link in place of TEST_LIBS in the ThreadSanitizer
# tree, which compiles only those sources: a test library only the others need is not built there.
function(np_component name)
  cmake_parse_arguments(C "TESTS_ALONE" "DRIVER;SHARDS"
                        "USES;LINKS;TEST_LIBS;CONCURRENT_TEST_LIBS;TEST_DEFINITIONS;CONCURRENT" ${ARGN})
  np_module_sources(sources tests)
  np_component_library(${name} DRIVER ${C_DRIVER} SOURCES ${sources} USES ${C_USES} LINKS ${C_LINKS})
  set(under_test "$<LINK_LIBRARY:WHOLE_ARCHIVE,${C_DRIVER}_static>")
  if(C_TESTS_ALONE)
    set(under_test ${name}_objects "$<LINK_LIBRARY:WHOLE_ARCHIVE,np_common_test_driver>")
  endif()
  set(test_libs ${C_TEST_LIBS})
  if(NP_TSAN AND C_CONCURRENT_TEST_LIBS)
    set(test_libs ${C_CONCURRENT_TEST_LIBS})
  endif()
  np_test(${name}_tests SOURCES ${tests} SHARDS ${C_SHARDS} CONCURRENT ${C_CONCURRENT}
          DEFINITIONS ${C_TEST_DEFINITIONS} LIBS ${under_test} np_testing_kernel ${test_libs})
endfunction()

# np_component_library(<name> DRIVER <driver> SOURCES <sources...> [USES <components...>]
#                      [LINKS <targets...>])
# A component's code as an object library, and <name>_api, what its users compile against: the
# component's public headers under include/ (included by their path from the driver's folder,
# "policy/config/config_store.h"), the driver's base (<driver>_base) and the APIs of the components
# it USES. Everything else in the folder is private to it and included by bare name. The object
# library also links the components it uses, so a cycle between components fails the configure
# step; a header of a component not used, or private to it, is not on the include path.
function(np_component_library name)
  cmake_parse_arguments(L "" "DRIVER" "SOURCES;USES;LINKS" ${ARGN})
  add_library(${name}_api INTERFACE)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${name}_api INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  list(TRANSFORM L_USES APPEND _api OUTPUT_VARIABLE used_apis)
  target_link_libraries(${name}_api INTERFACE ${L_DRIVER}_base ${used_apis} ${L_LINKS})
  add_library(${name} OBJECT ${L_SOURCES})
  target_link_libraries(${name} PUBLIC ${name}_api PRIVATE ${L_USES})
  # What a test of the component alone links: its objects and those of the components it uses.
  add_library(${name}_objects INTERFACE)
  target_sources(${name}_objects INTERFACE $<TARGET_OBJECTS:${name}>)
  list(TRANSFORM L_USES APPEND _objects OUTPUT_VARIABLE used_objects)
  target_link_libraries(${name}_objects INTERFACE ${name}_api ${used_objects})
  set_property(GLOBAL APPEND PROPERTY NP_${L_DRIVER}_COMPONENT_APIS ${name}_api)
endfunction()

# np_include_boundary(<name> HEADER <path> LINKS <targets...>)
# A boundary the include paths keep: the CTest entry <name> compiles a source that includes HEADER
# with exactly the include paths LINKS give, and passes only when the header is missing. The
# entries take turns: two builds at once in one tree would race on its files.
function(np_include_boundary name)
  cmake_parse_arguments(B "" "HEADER" "LINKS" ${ARGN})
  if(NOT NP_TESTS)
    return()
  endif()
  set(probe ${CMAKE_CURRENT_BINARY_DIR}/${name}_probe.cpp)
  file(GENERATE OUTPUT ${probe} CONTENT "#include \"${B_HEADER}\"\n")
  add_library(${name}_probe OBJECT EXCLUDE_FROM_ALL ${probe})
  target_link_libraries(${name}_probe PRIVATE ${B_LINKS})
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${name}_probe)
  string(REPLACE "." "\\." header ${B_HEADER})
  set_tests_properties(${name} PROPERTIES LABELS test RESOURCE_LOCK build_tree
                       PASS_REGULAR_EXPRESSION "${header}: No such file or directory|'${header}' file not found")
endfunction()

# np_driver(<name> EXPORTS <version script> COMPONENTS <object libraries...> [LINKS <libs...>]
#           [SHARED_ONLY <object libraries...>] [STATIC_LINKS <libs...>])
# A driver from its components and its own copy of the common kernel library:
#  - <name>_static, the static library its tests and benchmarks link;
#  - lib<name>.so, which exports exactly what the version script lists and binds its own symbols
#    to itself. Its importers see only the exported headers (<name>_headers).
# SHARED_ONLY components go into lib<name>.so alone: interim code standing in for a part of the
# driver not built yet, which the static library's users get from STATIC_LINKS instead (doubles
# under testing/, brought by the static library's link interface so that every test and benchmark
# has them without naming them).
function(np_driver name)
  cmake_parse_arguments(D "" "EXPORTS" "COMPONENTS;LINKS;SHARED_ONLY;STATIC_LINKS" ${ARGN})
  set(objects $<TARGET_OBJECTS:np_common>)
  foreach(component IN LISTS D_COMPONENTS)
    list(APPEND objects $<TARGET_OBJECTS:${component}>)
  endforeach()
  set(shared_objects ${objects})
  foreach(component IN LISTS D_SHARED_ONLY)
    list(APPEND shared_objects $<TARGET_OBJECTS:${component}>)
  endforeach()

  add_library(${name}_static STATIC ${objects})
  target_link_libraries(${name}_static PUBLIC ${name}_components ${D_LINKS} ${D_STATIC_LINKS})
  # What np_driver_image builds another image from, and np_driver_part_test a test executable.
  set_target_properties(${name}_static PROPERTIES NP_DRIVER_OBJECTS "${objects}" NP_DRIVER_LINKS "${D_LINKS}"
                                                  NP_DRIVER_COMPONENTS "np_common;${D_COMPONENTS}")

  add_library(${name} SHARED ${shared_objects})
  np_link_driver_image(${name} ${name} ${D_EXPORTS} ${D_LINKS})

  # Every component's API: what the whole driver's tests and benchmarks compile against.
  add_library(${name}_components INTERFACE)
  get_property(apis GLOBAL PROPERTY NP_${name}_COMPONENT_APIS)
  target_link_libraries(${name}_components INTERFACE ${apis})
endfunction()

# np_driver_image(<name> DRIVER <driver> EXPORTS <version script> LINKS <libs...>
#                 [WITHOUT <components...>])
# Another image of a driver, for a host tool rather than for shipping: the objects of the driver's
# static library (so none of its SHARED_ONLY ones) but those of the WITHOUT components, with LINKS
# in their place, linked as lib<driver>.so is. Call it after np_driver.
function(np_driver_image name)
  cmake_parse_arguments(I "" "DRIVER;EXPORTS" "LINKS;WITHOUT" ${ARGN})
  get_target_property(objects ${I_DRIVER}_static NP_DRIVER_OBJECTS)
  foreach(component IN LISTS I_WITHOUT)
    list(REMOVE_ITEM objects $<TARGET_OBJECTS:${component}>)
  endforeach()
  get_target_property(driver_links ${I_DRIVER}_static NP_DRIVER_LINKS)
  add_library(${name} SHARED ${objects})
  np_link_driver_image(${name} ${I_DRIVER} ${I_EXPORTS} ${driver_links} ${I_LINKS})
endfunction()

# np_driver_part_test(<name> DRIVER <driver> PARTS <object libraries...> [SOURCES ...] [LIBS ...]
#                     [SHARDS <n>] [DEFINITIONS ...] [CONCURRENT ...])
# The tests of a part of a driver that only lib<driver>.so links (SHARED_ONLY), as np_test makes
# them: the part's objects and the driver's own objects (its components and common library, linked
# as object files, so every module registers) with the driver's LINKS, but not the driver's archive,
# whose STATIC_LINKS would bring the doubles that stand in for the part. A name the part lacks then
# fails the link instead of resolving to a double. May be called before np_driver.
function(np_driver_part_test name)
  cmake_parse_arguments(P "" "DRIVER;SHARDS" "PARTS;SOURCES;LIBS;DEFINITIONS;CONCURRENT" ${ARGN})
  np_test(${name} SOURCES ${P_SOURCES} SHARDS ${P_SHARDS} CONCURRENT ${P_CONCURRENT} DEFINITIONS ${P_DEFINITIONS}
          LIBS ${P_PARTS} "$<TARGET_PROPERTY:${P_DRIVER}_static,NP_DRIVER_COMPONENTS>" ${P_DRIVER}_components
               "$<TARGET_PROPERTY:${P_DRIVER}_static,NP_DRIVER_LINKS>" np_testing_kernel ${P_LIBS})
endfunction()

# The link of a driver's image: its components' link interfaces and `ARGN`, its exported headers, exactly the exports
# the version script lists, its own symbols bound to itself.
function(np_link_driver_image target driver exports)
  target_link_libraries(${target} PRIVATE ${driver}_components ${ARGN})
  if(TARGET ${driver}_headers)
    target_link_libraries(${target} PUBLIC ${driver}_headers)
  endif()
  target_link_options(${target} PRIVATE -Wl,--version-script=${exports} -Wl,-Bsymbolic)
  # clang links a sanitizer's runtime into executables only: a sanitized image leaves the runtime's
  # symbols to the executable that loads it, so only the other trees check for undefined symbols.
  if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (NP_SANITIZE OR NP_TSAN OR NP_FUZZ)))
    target_link_options(${target} PRIVATE -Wl,-z,defs)
  endif()
  set_target_properties(${target} PROPERTIES LINK_DEPENDS ${exports})
endfunction()
