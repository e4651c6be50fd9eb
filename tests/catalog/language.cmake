# Name scopes, parse-tree facts and semantic analysis, against libpg_query itself.
tellmora_test(test_language_scope SOURCES tst_scope.cpp LIBS tellmora_language Qt6::Concurrent)
tellmora_test(test_language_semantic SOURCES tst_semantic.cpp LIBS tellmora_language)
# Quoting and tool-tip texts judged by the real server.
tellmora_test(test_language_live SOURCES tst_language_live.cpp LIBS tellmora_language PkgConfig::LIBPQ
  FIXTURES pg)
tellmora_test(test_language_completion SOURCES tst_completion.cpp LIBS tellmora_language Qt6::Concurrent)
# Names from a script's own statements, alias lists and nested queries, judged by the real server.
tellmora_test(test_language_script_live SOURCES tst_language_script_live.cpp LIBS tellmora_language
  PkgConfig::LIBPQ FIXTURES pg)
# The fast paths against the plain ones: the text and compact readers of the parser's output against
# QJsonDocument over the statements of the tests above, a kept script outline, completion ranking.
tellmora_test(test_language_fastpaths SOURCES tst_language_fastpaths.cpp LIBS tellmora_language PgQuery::PgQuery)
target_compile_definitions(test_language_fastpaths PRIVATE TELLMORA_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
# Scripts run statement by statement on the real server, which judges each one: marks, the
# script's own effects and the overload a tool tip names.
tellmora_test(test_language_judged_live SOURCES tst_language_judged_live.cpp LIBS tellmora_language
  PkgConfig::LIBPQ FIXTURES pg)
