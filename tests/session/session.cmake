tellmora_test(test_session SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_session.cpp LIBS tellmora_session FIXTURES pg)
