# Texts sent as exactly one statement, and the settings the server reports.
tellmora_test(test_connection_onestatement SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_connection_onestatement.cpp
  LIBS tellmora_pg FIXTURES pg)
