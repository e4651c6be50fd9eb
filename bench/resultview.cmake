# A result view filled with a million fetched rows: loop stalls, first paint, scrolling.
# Run it with bench/run-resultview.
if(TARGET tellmora_test_support)
  add_executable(bench_resultview ${CMAKE_CURRENT_LIST_DIR}/bench_resultview.cpp)
  target_link_libraries(bench_resultview PRIVATE tellmora_results tellmora_test_support)
  tellmora_warnings(bench_resultview)
endif()
