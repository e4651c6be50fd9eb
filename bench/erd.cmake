# Diagram layouts against Graphviz dot on the same graphs.
add_executable(bench_erd ${CMAKE_CURRENT_SOURCE_DIR}/bench_erd.cpp)
target_link_libraries(bench_erd PRIVATE tellmora_diagram)
tellmora_warnings(bench_erd)
