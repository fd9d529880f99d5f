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
  # Installed two folders below libzarn (<libdir>/zarn/modules).
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN/../..")
  install(TARGETS ${name} LIBRARY DESTINATION ${ZARN_INSTALL_MODULES_DIR})
endfunction()

# zarn_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [TSAN] [REALTIME] [RUNS_HOST] [TIMEOUT s]
# [SHARDS n]): a GoogleTest
# executable registered with CTest, linked with the shared test toolkit (tests/common).
# LABELS: what kind of test it is (unit, sim, e2e, realtime, fuzz, browser, postgres); without it the name
# decides: "e2e" in the name gives e2e, a test of tests/sim gives sim, anything else unit.
# REALTIME: the test's time goes by a peer's clock (streams played at their rate, timed device behaviour), not
# by what it computes: label realtime, left out of `scripts/test quick`.
# TSAN (or the name in ZARN_TSAN_TEST_NAMES): the test also runs in the ThreadSanitizer tree (label tsan;
# scripts/build tsan builds the target tsan_tests, which depends on every such test and on what they run).
# RUNS_HOST marks tests that start host processes. It takes no lock: they run in parallel with everything
# else, each runner with its own folders and on port 0, and the watchdog's tests, which kill every host process
# they see, run in a PID namespace of their own.
find_package(GTest REQUIRED)
define_property(GLOBAL PROPERTY ZARN_TSAN_TESTS BRIEF_DOCS "tsan tests" FULL_DOCS "tests of the TSan tree")
function(zarn_add_gtest name)
  cmake_parse_arguments(T "RUNS_HOST;TSAN;REALTIME" "TIMEOUT;SHARDS" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main zarn_test_toolkit ${T_LIBS})
  target_compile_definitions(${name} PRIVATE ZARN_BUILD_DIR="${CMAKE_BINARY_DIR}"
                                             ZARN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             ZARN_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_LABELS)
    if(name MATCHES "e2e")
      set(T_LABELS e2e)
    elseif(CMAKE_CURRENT_SOURCE_DIR MATCHES "/tests/sim$")
      set(T_LABELS sim)
    else()
      set(T_LABELS unit)
    endif()
  endif()
  if(T_REALTIME)
    list(APPEND T_LABELS realtime)
  endif()
  if(T_TSAN OR name IN_LIST ZARN_TSAN_TEST_NAMES)
    list(APPEND T_LABELS tsan)
    set_property(GLOBAL APPEND PROPERTY ZARN_TSAN_TESTS ${name})
  endif()
  zarn_add_test_shards(${name} ${name} "${T_SHARDS}" ${T_TIMEOUT} "${T_LABELS}")
endfunction()

# zarn_add_test_shards(<test> <executable> <shards> <timeout> <labels>): the executable as one CTest test, or,
# for a long suite of independent cases, as <shards> tests <test>/1of<n> ... that each run their share of the
# cases (gtest's own sharding): they run beside each other like any other tests.
function(zarn_add_test_shards name executable shards timeout labels)
  if(NOT shards OR shards LESS 2)
    add_test(NAME ${name} COMMAND ${executable})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} LABELS "${labels}")
    return()
  endif()
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    math(EXPR number "${index} + 1")
    set(test ${name}/${number}of${shards})
    add_test(NAME ${test} COMMAND ${executable})
    set_tests_properties(${test} PROPERTIES TIMEOUT ${timeout} LABELS "${labels}"
                         ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}")
  endforeach()
endfunction()

# zarn_label_test(<test> LABELS...): labels for a test added with add_test directly.
function(zarn_label_test name)
  set_property(TEST ${name} APPEND PROPERTY LABELS ${ARGN})
endfunction()

# The target that builds every test of the TSan tree and what those tests run (plug-ins, runner,
# simulators); called once at the end of the top-level CMakeLists.
function(zarn_add_tsan_target)
  get_property(tests GLOBAL PROPERTY ZARN_TSAN_TESTS)
  set(deps zarn_runner pidwatch mod_hiksensor mod_urlcam mod_lenelgw mod_onboardcam isapi_sim onguard_sim)
  foreach(t IN LISTS deps)
    if(TARGET ${t})
      list(APPEND tests ${t})
    endif()
  endforeach()
  add_custom_target(tsan_tests DEPENDS ${tests})
endfunction()
