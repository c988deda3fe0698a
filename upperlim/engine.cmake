# The upper-limit engine: UpperLim, fup, the large-mean estimate, CMax of an event list and its
# interval tables. Included by upperlim/CMakeLists.txt after the root finder's rzero.cmake.

set(_engine_dir ${CMAKE_CURRENT_LIST_DIR})

add_library(upperlim STATIC
  ${_engine_dir}/engine.cpp
  ${_engine_dir}/last_crossing.cpp
  ${_engine_dir}/fup_bound.cpp
  ${_engine_dir}/proven_top.cpp
  ${_engine_dir}/UpperLimNew2.cpp
  ${_engine_dir}/CMaxOfEvents.cpp
  ${_engine_dir}/cmax_pruned.cpp
  ${_engine_dir}/upperlim_c.cpp
  ${_engine_dir}/interval_table.cpp
  ${_engine_dir}/comparison.cpp
  ${_engine_dir}/combine.cpp)
target_include_directories(upperlim PUBLIC $<BUILD_INTERFACE:${UPPERLIM_SOURCE_ROOT}>)
target_link_libraries(upperlim PUBLIC tables special records rzero
                               PRIVATE $<BUILD_INTERFACE:upperlim_warnings>)
# Keep every product and sum rounded on its own (no fused multiply-add), so that results do not
# depend on the instruction set chosen at run time or at build time.
target_compile_options(upperlim PRIVATE -ffp-contract=off)

if(UPPERLIM_BUILD_TESTS)
  # Fixture table sets of a known fup for the engine's tests (engine_fixture.h).
  add_library(upperlim_testing STATIC ${_engine_dir}/engine_fixture.cpp)
  target_link_libraries(upperlim_testing PUBLIC upperlim tables_testing PRIVATE upperlim_warnings)

  add_executable(upperlim_test
    ${_engine_dir}/upperlim_test.cpp
    ${_engine_dir}/interval_table_test.cpp)
  target_link_libraries(upperlim_test PRIVATE upperlim_testing GTest::gtest
                                              GTest::gtest_main upperlim_warnings)
  gtest_discover_tests(upperlim_test DISCOVERY_MODE PRE_TEST)

  # The re-entrant interface on the shipped tables: against UpperLim, threads, bad arguments,
  # loading failures.
  add_executable(engine_test ${_engine_dir}/engine_test.cpp)
  target_link_libraries(engine_test PRIVATE upperlim tables_testing GTest::gtest GTest::gtest_main
                                            upperlim_warnings)
  target_compile_definitions(engine_test PRIVATE UPPERLIM_SOURCE_ROOT="${UPPERLIM_SOURCE_ROOT}")
  gtest_discover_tests(engine_test DISCOVERY_MODE PRE_TEST)

  # The deficit levels (the general interface's default) against the rule as specified, and the
  # calibration of their critical values, on the shipped tables.
  add_executable(deficit_levels_test ${_engine_dir}/deficit_levels_test.cpp)
  target_link_libraries(deficit_levels_test PRIVATE upperlim GTest::gtest GTest::gtest_main upperlim_warnings)
  target_compile_definitions(deficit_levels_test PRIVATE UPPERLIM_SOURCE_ROOT="${UPPERLIM_SOURCE_ROOT}")
  gtest_discover_tests(deficit_levels_test DISCOVERY_MODE PRE_TEST)
  if(UPPERLIM_SANITIZE_THREAD)
    # The threads tests under ThreadSanitizer: its own build folder, configured with
    # -DUPPERLIM_SANITIZE_THREAD=ON, builds engine_test alone and runs `ctest -L tsan`.
    add_test(NAME engine_threads_tsan
             COMMAND engine_test --gtest_filter=Engine.Threads*:Engine.TheSpecifiedInterfacesDefaultSet*)
    set_tests_properties(engine_threads_tsan PROPERTIES LABELS tsan TIMEOUT 600
                         ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
  endif()

  # CMax of an event list: the engine's pruned passes against the plain one.
  add_executable(cmax_of_events_test ${_engine_dir}/cmax_of_events_test.cpp)
  target_link_libraries(cmax_of_events_test PRIVATE upperlim GTest::gtest GTest::gtest_main
                                                    upperlim_warnings)
  target_compile_definitions(cmax_of_events_test PRIVATE
                             UPPERLIM_SOURCE_ROOT="${UPPERLIM_SOURCE_ROOT}")
  gtest_discover_tests(cmax_of_events_test DISCOVERY_MODE PRE_TEST)

  # The last crossing into exclusion on the shipped tables, against fup on a fine grid.
  add_executable(dominant_test ${_engine_dir}/dominant_test.cpp)
  target_link_libraries(dominant_test PRIVATE upperlim GTest::gtest GTest::gtest_main
                                              upperlim_warnings)
  target_compile_definitions(dominant_test PRIVATE UPPERLIM_SOURCE_ROOT="${UPPERLIM_SOURCE_ROOT}")
  gtest_discover_tests(dominant_test DISCOVERY_MODE PRE_TEST)

  add_executable(proven_top_test ${_engine_dir}/proven_top_test.cpp)
  target_link_libraries(proven_top_test PRIVATE upperlim GTest::gtest GTest::gtest_main
                                                upperlim_warnings)
  target_compile_definitions(proven_top_test PRIVATE UPPERLIM_SOURCE_ROOT="${UPPERLIM_SOURCE_ROOT}")
  gtest_discover_tests(proven_top_test DISCOVERY_MODE PRE_TEST)

  add_executable(last_crossing_test ${_engine_dir}/last_crossing_test.cpp)
  target_link_libraries(last_crossing_test PRIVATE upperlim GTest::gtest GTest::gtest_main
                                                   upperlim_warnings)
  target_compile_definitions(last_crossing_test PRIVATE UPPERLIM_SOURCE_ROOT="${UPPERLIM_SOURCE_ROOT}")
  gtest_discover_tests(last_crossing_test DISCOVERY_MODE PRE_TEST)

  # The C interface from a C program, against the batch program's output on the shipped tables
  # (registered with the batch program's tests, driver/CMakeLists.txt).
  enable_language(C)
  add_executable(c_interface_test ${_engine_dir}/c_interface_test.c)
  target_link_libraries(c_interface_test PRIVATE upperlim m)
  set_target_properties(c_interface_test PROPERTIES LINKER_LANGUAGE CXX C_STANDARD 11)
  target_compile_options(c_interface_test PRIVATE -Wall -Wextra -Wpedantic)

  # The comparison limits (Poisson, Feldman-Cousins, maximum gap) against closed forms, exact
  # sums and published values; Boost.Math's chi-square quantile is the independent reference.
  find_package(Boost REQUIRED)
  add_executable(comparison_test ${_engine_dir}/comparison_test.cpp)
  target_link_libraries(comparison_test PRIVATE upperlim Boost::headers GTest::gtest
                                                GTest::gtest_main upperlim_warnings)
  gtest_discover_tests(comparison_test DISCOVERY_MODE PRE_TEST)

  # One limit from several data sets: both methods against the engine, threads, bad input.
  add_executable(combine_test ${_engine_dir}/combine_test.cpp)
  target_link_libraries(combine_test PRIVATE upperlim GTest::gtest GTest::gtest_main
                                             upperlim_warnings)
  target_compile_definitions(combine_test PRIVATE UPPERLIM_SOURCE_ROOT="${UPPERLIM_SOURCE_ROOT}")
  gtest_discover_tests(combine_test DISCOVERY_MODE PRE_TEST)

  # The lookup memo against the direct lookups, over whole limit searches.
  add_executable(memo_limits_test ${_engine_dir}/memo_limits_test.cpp)
  target_link_libraries(memo_limits_test PRIVATE upperlim GTest::gtest GTest::gtest_main
                                                 upperlim_warnings)
  target_compile_definitions(memo_limits_test PRIVATE UPPERLIM_SOURCE_ROOT="${UPPERLIM_SOURCE_ROOT}")
  gtest_discover_tests(memo_limits_test DISCOVERY_MODE PRE_TEST)

endif()

if(UPPERLIM_BUILD_BENCHMARKS)
  add_executable(upperlim_bench ${_engine_dir}/upperlim_bench.cpp)
  target_link_libraries(upperlim_bench PRIVATE upperlim tables_testing benchmark::benchmark
                                               upperlim_warnings)
  # Threads sharing one table set on a workload of 10,000 lists (figures, not a test).
  add_executable(engine_bench ${_engine_dir}/engine_bench.cpp)
  target_link_libraries(engine_bench PRIVATE upperlim benchmark::benchmark upperlim_warnings)
  target_compile_definitions(engine_bench PRIVATE UPPERLIM_SOURCE_ROOT="${UPPERLIM_SOURCE_ROOT}")
endif()
if(UPPERLIM_BUILD_TESTS)
  add_executable(fup_bound_test ${_engine_dir}/fup_bound_test.cpp)
  target_link_libraries(fup_bound_test PRIVATE upperlim GTest::gtest GTest::gtest_main
                                               upperlim_warnings)
  target_compile_definitions(fup_bound_test PRIVATE UPPERLIM_SOURCE_ROOT="${UPPERLIM_SOURCE_ROOT}")
  gtest_discover_tests(fup_bound_test DISCOVERY_MODE PRE_TEST)

  # The shortcuts' sweeps over level forms, cl, fmin indices and kinds of lists, 100 times longer
  # (minutes): label "long".
  foreach(_sweep dominant_test:DominantEvaluations.*ForEveryLevelForm*
                 proven_top_test:WholeRangeTop.*ForEveryLevelForm*
                 fup_bound_test:FupBound.*ForEveryLevelForm*
                 engine_test:Workspace.GivesEachLimitAsAFreshWorkspace*)
    string(REPLACE ":" ";" _parts "${_sweep}")
    list(GET _parts 0 _exe)
    list(GET _parts 1 _filter)
    add_test(NAME ${_exe}_sweep_long COMMAND ${_exe} --gtest_filter=${_filter})
    set_tests_properties(${_exe}_sweep_long PROPERTIES LABELS long TIMEOUT 1800
                         ENVIRONMENT UPPERLIM_SWEEP_SCALE=100)
  endforeach()
endif()
