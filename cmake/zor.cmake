# One library per component: every .cpp below src/<folder>/ belongs to it, so a new module needs no
# edit here.
function(zor_component name folder)
  cmake_parse_arguments(ARG "" "" "DEPS;PCH" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  zor_precompile(${name} ${ARG_PCH})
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

# Library headers that most sources of a target include, parsed once per target instead of once
# per source.
set(ZOR_COMMON_HEADERS <nlohmann/json.hpp> <fmt/format.h> <tl/expected.hpp> <filesystem> <functional> <map>
    <memory> <optional> <string> <string_view> <vector>)
function(zor_precompile target)
  if(ZOR_PCH AND ARGN)
    target_precompile_headers(${target} PRIVATE ${ARGN})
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
  add_dependencies(${name} zor_test_helper)
  zor_precompile(${name} <gtest/gtest.h> ${ZOR_COMMON_HEADERS})
  # ThreadSanitizer runs code several times slower.
  if(ZOR_TSAN)
    set(timeout 600)
  else()
    set(timeout 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT ${timeout})
endfunction()
