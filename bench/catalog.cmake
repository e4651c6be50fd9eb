# Diagram queries, snapshot loading and the browser on databases of many tables. Run it with bench/run-catalog.
if(TARGET tellmora_test_support)
  add_executable(bench_catalog ${CMAKE_CURRENT_LIST_DIR}/bench_catalog.cpp)
  target_link_libraries(bench_catalog PRIVATE tellmora_browser tellmora_objects tellmora_diagram tellmora_details
    tellmora_catalog_rows tellmora_test_support)
  tellmora_warnings(bench_catalog)
endif()
