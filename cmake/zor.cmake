# What `cmake --install` gives an embedder: every component library under its package name
# zor::<component> (zor_daemon_core is zor::daemon_core), the same names inside this build.
include(GNUInstallDirs)
set(ZOR_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/zor-core)
function(zor_export name)
  string(REGEX REPLACE "^zor_" "" short ${name})
  set_target_properties(${name} PROPERTIES EXPORT_NAME ${short})
  add_library(zor::${short} ALIAS ${name})
  install(TARGETS ${name} EXPORT zor_core_targets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()

# One library per component: every .cpp below src/<folder>/ belongs to it, so a new module needs no
# edit here.
function(zor_component name folder)
  cmake_parse_arguments(ARG "PCH" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  add_library(${name} STATIC ${sources})
  # Installed, the headers keep their folders under a folder of the package's own, so they are
  # included as in the source tree ("daemon/core/broker.hpp") and no "platform/" lands beside
  # another package's.
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
                                            $<INSTALL_INTERFACE:${ZOR_INCLUDE_DIR}>)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  zor_export(${name})
  if(ARG_PCH)
    zor_precompile(${name} lib)
  endif()
  zor_unity(${name} ${ZOR_UNITY_BATCH})
  # The declared dependencies are the only ones a component's includes may follow (the layering
  # test reads them back): "folder=dep,dep" per component.
  set(layer_deps "")
  foreach(dep IN LISTS ARG_DEPS)
    if(dep MATCHES "^zor_")
      list(APPEND layer_deps ${dep})
    endif()
  endforeach()
  list(JOIN layer_deps "," layer_deps)
  set_property(GLOBAL APPEND PROPERTY ZOR_LAYERS "${name}:${folder}=${layer_deps}")
endfunction()

# Library headers that most sources of a target include, parsed once instead of once per source.
set(ZOR_COMMON_HEADERS <nlohmann/json.hpp> <fmt/format.h> <tl/expected.hpp> <filesystem> <functional> <map>
    <memory> <optional> <string> <string_view> <vector>)
# One precompiled header per kind of target ("lib" for the components, "test" for the test binaries),
# compiled once by a target of its own and reused by every target of that kind: compiled per target
# it cost as much as a heavy source each time. A user must be compiled with the owner's flags and
# definitions, so the owner takes the usage requirements the users have (DEPS).
function(zor_pch_owner kind)
  cmake_parse_arguments(ARG "" "" "HEADERS;DEPS;DEFS" ${ARGN})
  if(NOT ZOR_PCH)
    return()
  endif()
  add_library(zor_pch_${kind} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_owner.cpp)
  target_include_directories(zor_pch_${kind} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zor_pch_${kind} PRIVATE ${ARG_DEPS})
  target_compile_definitions(zor_pch_${kind} PRIVATE ${ARG_DEFS})
  target_precompile_headers(zor_pch_${kind} PRIVATE ${ARG_HEADERS})
endfunction()
function(zor_precompile target kind)
  if(ZOR_PCH AND TARGET zor_pch_${kind})
    target_precompile_headers(${target} REUSE_FROM zor_pch_${kind})
  endif()
endfunction()

# A unity build compiles a target's sources in batches, one translation unit per batch: the
# templates that every source instantiates (JSON, formatting, gtest, the project's own) are then
# compiled and instrumented once per batch instead of once per source.
function(zor_unity target batch)
  if(ZOR_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  endif()
endfunction()

# The race-checking tree builds only the tests of the components that run threads of their own.
set(ZOR_RACE_CHECKED test_platform test_net test_daemon)

# One gtest binary per component folder under tests/.
function(zor_test_binary name folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(ZOR_TSAN AND NOT name IN_LIST ZOR_RACE_CHECKED)
    return()
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE zor_test_support ${ARG_DEPS} GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE ZOR_TEST_HELPER="$<TARGET_FILE:zor_test_helper>")
  # The helper is needed to run the tests, not to compile them. Ninja knows every file's rule, so a
  # dependency of the link step alone lets the test sources compile beside the libraries; the other
  # generators know only targets, and a target-level dependency also holds the sources back.
  if(CMAKE_GENERATOR MATCHES "Ninja")
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:zor_test_helper>)
  else()
    add_dependencies(${name} zor_test_helper)
  endif()
  zor_precompile(${name} test)
  zor_unity(${name} ${ZOR_UNITY_BATCH})
  # The sanitizers leave millions of records holding addresses; a position-independent executable
  # has each relocated at every start, and ctest starts one process per test suite.
  if(ZOR_SANITIZE)
    target_link_options(${name} PRIVATE -no-pie)
  endif()
  # Per suite; ThreadSanitizer runs code several times slower.
  if(ZOR_TSAN)
    set(timeout 900)
  else()
    set(timeout 300)
  endif()
  # The suites are listed once the binary is linked (see suite_tests.cmake); until then ctest
  # reports the binary as not built.
  set(suites ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  add_custom_command(TARGET ${name} POST_BUILD
                     COMMAND ${CMAKE_COMMAND} -DTEST_EXECUTABLE=$<TARGET_FILE:${name}> -DCTEST_FILE=${suites}
                             -DTIMEOUT=${timeout} -P ${PROJECT_SOURCE_DIR}/cmake/suite_tests.cmake
                     BYPRODUCTS ${suites}
                     VERBATIM)
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include}
       "if(EXISTS [=[${suites}]=])\n  include([=[${suites}]=])\nelse()\n  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()

# The supervising process (src/supervisor) under a name of its own: linked statically and never
# instrumented, whatever the tree, with the definitions given.
function(zor_supervisor target output)
  add_executable(${target} ${PROJECT_SOURCE_DIR}/src/supervisor/main.cpp ${PROJECT_SOURCE_DIR}/src/platform/procstat.cpp
                           ${PROJECT_SOURCE_DIR}/src/platform/freeze.cpp)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${output} UNITY_BUILD OFF)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE tl::expected)
  target_compile_definitions(${target} PRIVATE ${ARGN})
  target_compile_options(${target} PRIVATE -fno-sanitize=all)
  target_link_options(${target} PRIVATE -static -fno-sanitize=all)
endfunction()
