tellmora_test(test_queryrunner SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_queryrunner.cpp LIBS tellmora_pg FIXTURES pg)
