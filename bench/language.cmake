# Semantic analysis against the parser alone, and the visible-lines case.
add_executable(bench_language ${CMAKE_CURRENT_SOURCE_DIR}/bench_language.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/LanguageBenchData.h)
target_link_libraries(bench_language PRIVATE tellmora_language PgQuery::PgQuery)
tellmora_warnings(bench_language)
