# The bracketing root finder: a header template (rzero.h, rzero_impl.h) and its two messages.
# Included by upperlim/CMakeLists.txt.

set(_rzero_dir ${CMAKE_CURRENT_LIST_DIR})

add_library(rzero STATIC ${_rzero_dir}/rzero.cpp)
target_include_directories(rzero PUBLIC ${UPPERLIM_SOURCE_ROOT})
target_link_libraries(rzero PUBLIC records PRIVATE upperlim_warnings)

if(UPPERLIM_BUILD_TESTS)
  add_executable(rzero_test ${_rzero_dir}/rzero_test.cpp)
  target_link_libraries(rzero_test PRIVATE rzero GTest::gtest GTest::gtest_main upperlim_warnings)
  # Products and sums rounded one by one, as in the engine that instantiates the template.
  target_compile_options(rzero_test PRIVATE -ffp-contract=off)
  gtest_discover_tests(rzero_test)
endif()
