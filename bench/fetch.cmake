# Row fetch through pg::Connection into pg::RowStore, against psql. Run it with bench/run-fetch.
if(TARGET tellmora_test_support)
  add_executable(bench_fetch ${CMAKE_CURRENT_LIST_DIR}/bench_fetch.cpp)
  target_link_libraries(bench_fetch PRIVATE tellmora_pg tellmora_test_support)
  tellmora_warnings(bench_fetch)
else()
  message(STATUS "bench_fetch needs the test support library (TELLMORA_TESTS=ON)")
endif()
