tellmora_test(test_pagetabs SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_pagetabs.cpp ${CMAKE_CURRENT_LIST_DIR}/StubPage.h
  LIBS tellmora_pages)
