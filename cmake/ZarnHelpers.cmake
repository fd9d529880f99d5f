# Shared build helpers.

# zarn_add_module(<name> SOURCES ... [LIBS ...]): a plug-in, built as build/modules/<name>.so
function(zarn_add_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${M_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${ZARN_MODULES_DIR}
                                           CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden)
  target_link_libraries(${name} PRIVATE zarn ${M_LIBS})
  # A plug-in that calls a host function libzarn does not define fails here, not when the runner loads it.
  # (Sanitizer runtimes leave their own symbols to the program, so the check runs in the plain build.)
  if(NOT ZARN_SANITIZE)
    target_link_options(${name} PRIVATE -Wl,-z,defs)
  endif()
endfunction()

# zarn_add_gtest(<name> SOURCES ... [LIBS ...] [RUNS_HOST]): a GoogleTest executable registered with CTest.
# RUNS_HOST marks tests that start host processes. It takes no lock: they run in parallel with everything
# else, each runner with its own folders and on port 0, and the watchdog's tests, which kill every host process
# they see, run in a PID namespace of their own.
find_package(GTest REQUIRED)
function(zarn_add_gtest name)
  cmake_parse_arguments(T "RUNS_HOST" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main ${T_LIBS})
  target_compile_definitions(${name} PRIVATE ZARN_BUILD_DIR="${CMAKE_BINARY_DIR}"
                                             ZARN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             ZARN_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures")
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()
