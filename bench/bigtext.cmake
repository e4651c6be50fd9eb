# Big scripts and big results on the GUI thread: the longest event-loop stall.
# Run it with bench/run-bigtext.
if(TARGET tellmora_test_support)
  add_executable(bench_bigtext ${CMAKE_CURRENT_LIST_DIR}/bench_bigtext.cpp)
  target_link_libraries(bench_bigtext PRIVATE tellmora_results tellmora_test_support)
  tellmora_warnings(bench_bigtext)
else()
  message(STATUS "bench_bigtext needs the test support library (TELLMORA_TESTS=ON)")
endif()
