# Our own code builds with warnings as errors; third-party headers come in as
# system headers so their warnings never fail the build.
function(marvek_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Werror
    -Wno-missing-field-initializers)
endfunction()

# One library target per package; include paths are rooted at internal/ so
# code includes "printagent/<package>/<file>.h".
function(marvek_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/internal)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  marvek_warnings(${name})
endfunction()

# A GoogleTest executable registered with CTest under the given labels.
function(marvek_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT MARVEK_BUILD_TESTS OR WIN32)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  marvek_warnings(${name})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS "${ARG_LABELS}" DISCOVERY_TIMEOUT 60)
endfunction()
