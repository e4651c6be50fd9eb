# Throughput of the tokenizer and splitter against libpg_query's own scanner.
add_executable(bench_sql ${CMAKE_CURRENT_SOURCE_DIR}/bench_sql.cpp)
target_link_libraries(bench_sql PRIVATE tellmora_sql PgQuery::PgQuery)
tellmora_warnings(bench_sql)
