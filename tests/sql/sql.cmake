tellmora_test(test_sql_tokenizer SOURCES tst_tokenizer.cpp LIBS tellmora_sql PgQuery::PgQuery)
tellmora_test(test_sql_splitter SOURCES tst_splitter.cpp LIBS tellmora_sql)
tellmora_test(test_sql_variables SOURCES tst_psqlvariables.cpp LIBS tellmora_sql)
tellmora_test(test_sql_embedded SOURCES tst_embedded.cpp LIBS tellmora_sql)
# Keyword and literal quoting judged by the server itself.
tellmora_test(test_sql_server SOURCES tst_sqlserver.cpp LIBS tellmora_sql PkgConfig::LIBPQ FIXTURES pg)
