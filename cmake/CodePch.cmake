# np_code_pch(): in the clang trees, the libraries and programs that are neither tests nor
# benchmarks (those have headers of their own, np_test_pch and np_bench_pch) read the standard
# headers most of the project's code includes from a precompiled header: parsing them took about
# half of a library unit's compile (docs/build.md). clang refuses a header precompiled with other
# optimisation, sanitizers, visibility or position-independence than its user's, so there is one
# header for each set of settings: the target's own compile options (np_support_code_flags), the
# compile options its links bring (the drivers' hidden visibility) and whether it is an executable.
# A source with options of its own goes without, and so does a set of settings used by fewer than
# three units. The targets that link nlohmann's JSON get a header of their own with it and with
# what they all instantiate of it (cmake/pch/json_uses.h) where their set has three units or more:
# its parser, serializer and conversions took 3 to 4 of a unit's 10 seconds, spent again in each.
# Called once, at the end of the top-level file, after np_support_code_flags and
# np_unity_code_targets (it counts the batches).
function(np_code_pch)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  np_code_targets(targets)
  set(keys)
  foreach(target IN LISTS targets)
    get_target_property(test_executable ${target} NP_TEST_EXECUTABLE)
    get_target_property(own_header ${target} PRECOMPILE_HEADERS)
    get_target_property(reused_header ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(test_executable OR own_header OR reused_header)
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "^[^$].*\\.cpp$")
    if(NOT sources)
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    set(kind LIBRARY)
    if(type STREQUAL "EXECUTABLE")
      set(kind EXECUTABLE)
    endif()
    get_target_property(options ${target} COMPILE_OPTIONS)
    if(NOT options)
      set(options)
    endif()
    np_option_links(links ${target})
    string(MD5 key "${kind};${options};${links}")
    string(SUBSTRING ${key} 0 8 key)
    if(NOT key IN_LIST keys)
      list(APPEND keys ${key})
      set(kind_${key} ${kind})
      set(options_${key} ${options})
      set(links_${key} ${links})
      set(targets_${key})
      set(units_${key} 0)
      set(json_targets_${key})
      set(json_units_${key} 0)
    endif()
    list(LENGTH sources count)
    np_links_json(json ${target})
    if(json)
      list(APPEND json_targets_${key} ${target})
      math(EXPR json_units_${key} "${json_units_${key}} + ${count}")
    else()
      list(APPEND targets_${key} ${target})
      math(EXPR units_${key} "${units_${key}} + ${count}")
    endif()
  endforeach()

  set(headers <algorithm> <array> <atomic> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring> <filesystem> <fstream>
              <functional> <iterator> <map> <memory> <mutex> <optional> <set> <span> <sstream> <stdexcept>
              <string> <string_view> <thread> <utility> <vector>)
  foreach(key IN LISTS keys)
    # Precompiling takes about as long as two units parsing the headers themselves, and the JSON
    # instantiations about as long as two units spend on them.
    if(json_units_${key} LESS 3)
      list(APPEND targets_${key} ${json_targets_${key}})
      math(EXPR units_${key} "${units_${key}} + ${json_units_${key}}")
    else()
      np_code_pch_for(np_code_pch_${key}_json "${kind_${key}}" "${options_${key}}"
                      "${links_${key}};nlohmann_json::nlohmann_json" "${json_targets_${key}}"
                      ${headers} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/pch/json_uses.h)
    endif()
    if(units_${key} LESS 3)
      continue()
    endif()
    np_code_pch_for(np_code_pch_${key} "${kind_${key}}" "${options_${key}}" "${links_${key}}" "${targets_${key}}"
                    ${headers})
  endforeach()
endfunction()

# np_code_pch_for(<name> <kind> <options> <links> <targets> <headers...>): the header <name>
# precompiled from <headers> with the settings of np_code_pch's set, reused by <targets>.
function(np_code_pch_for name kind options links targets)
  set(library)
  if(kind STREQUAL "LIBRARY")
    set(library LIBRARY)
  endif()
  np_shared_pch(${name} ${library} OPTIONS ${options} LINKS ${links} HEADERS ${ARGN})
  foreach(target IN LISTS targets)
    target_precompile_headers(${target} REUSE_FROM ${name})
    np_skip_code_pch(${target})
  endforeach()
endfunction()

# np_skip_code_pch(<target>): the sources of <target> with compile options of their own (the
# fuzzed sources of a stand-in, optimised and instrumented) go without its precompiled header.
function(np_skip_code_pch target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<")
      continue()
    endif()
    get_filename_component(absolute ${source} ABSOLUTE BASE_DIR ${source_dir})
    get_source_file_property(source_options ${absolute} TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
    get_source_file_property(source_flags ${absolute} TARGET_DIRECTORY ${target} COMPILE_FLAGS)
    if(source_options OR source_flags)
      set_source_files_properties(${absolute} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# np_option_links(<out> <target>): the targets whose compile options reach <target> through its
# links (np_compile_links), sorted.
function(np_option_links out target)
  np_compile_links(linked ${target})
  set(found)
  foreach(next IN LISTS linked)
    get_target_property(next_options ${next} INTERFACE_COMPILE_OPTIONS)
    if(next_options)
      list(APPEND found ${next})
    endif()
  endforeach()
  list(SORT found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# np_links_json(<out> <target>): TRUE when nlohmann's JSON reaches <target> through its links
# (np_compile_links), so its headers are on <target>'s include path.
function(np_links_json out target)
  np_compile_links(linked ${target})
  set(json FALSE)
  if(nlohmann_json::nlohmann_json IN_LIST linked)
    set(json TRUE)
  endif()
  set(${out} ${json} PARENT_SCOPE)
endfunction()

# np_compile_links(<out> <target>): the targets <target> links, followed through each linked
# target's link interface, but not its link-only entries, which bring no compile settings.
function(np_compile_links out target)
  get_target_property(queue ${target} LINK_LIBRARIES)
  if(NOT queue)
    set(queue)
  endif()
  set(seen)
  while(queue)
    list(POP_FRONT queue entry)
    if(entry MATCHES "^\\$<LINK_ONLY:")
      continue()
    endif()
    np_targets_named(named "${entry}")
    foreach(next IN LISTS named)
      if(next IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${next})
      get_target_property(next_links ${next} INTERFACE_LINK_LIBRARIES)
      if(next_links)
        list(APPEND queue ${next_links})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()
