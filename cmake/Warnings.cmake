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

# A shipped Windows executable: an unstripped copy (<name>.unstripped.exe,
# with the line tables) and a link map (<name>.map) stay beside it in the
# build folder, for reading crash addresses; the file itself is stripped.
function(marvek_strip_keeping_copy target)
  if(NOT WIN32)
    return()
  endif()
  set(dir $<TARGET_FILE_DIR:${target}>)
  target_link_options(${target} PRIVATE "-Wl,-Map=${dir}/$<TARGET_FILE_BASE_NAME:${target}>.map")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${dir}/$<TARGET_FILE_BASE_NAME:${target}>.unstripped.exe
    COMMAND ${CMAKE_STRIP} --strip-all $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
