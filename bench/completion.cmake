# Completion latency over a large catalog, and typing with completion on.
add_executable(bench_completion ${CMAKE_CURRENT_SOURCE_DIR}/bench_completion.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/LanguageBenchData.h)
target_link_libraries(bench_completion PRIVATE tellmora_editor Qt6::Test)
tellmora_warnings(bench_completion)
if(TARGET tellmora_test_support)
  # The server's own functions and types, from the test server bench/run-completion starts.
  target_link_libraries(bench_completion PRIVATE tellmora_test_support)
  target_compile_definitions(bench_completion PRIVATE TELLMORA_BENCH_PG)
endif()
