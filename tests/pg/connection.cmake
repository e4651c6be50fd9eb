# Results and the row store (no server), and the asynchronous connection against the test server.
tellmora_test(test_result SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_result.cpp LIBS tellmora_pg)
tellmora_test(test_connection SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_connection.cpp LIBS tellmora_pg FIXTURES pg)
