# Result model sorting, CSV export and memory, against GNU sort and psql. Run it with bench/run-results.
if(TARGET tellmora_test_support)
  add_executable(bench_results ${CMAKE_CURRENT_LIST_DIR}/bench_results.cpp)
  target_link_libraries(bench_results PRIVATE tellmora_results tellmora_test_support PkgConfig::LIBPQ)
  tellmora_warnings(bench_results)
endif()
