# A psql script of small statements run through an editor page, against psql -f.
# Run it with bench/run-editorpage.
if(TARGET tellmora_test_support)
  add_executable(bench_editorpage ${CMAKE_CURRENT_LIST_DIR}/bench_editorpage.cpp)
  target_include_directories(bench_editorpage PRIVATE ${PROJECT_SOURCE_DIR}/tests/results)
  target_link_libraries(bench_editorpage PRIVATE tellmora_results tellmora_test_support Qt6::Test)
  tellmora_warnings(bench_editorpage)
else()
  message(STATUS "bench_editorpage needs the test support library (TELLMORA_TESTS=ON)")
endif()
