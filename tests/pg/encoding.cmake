# Client encodings against the test server: SQL_ASCII databases and text decoded under another encoding.
tellmora_test(test_pg_encoding SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_encoding.cpp LIBS tellmora_pg FIXTURES pg)
