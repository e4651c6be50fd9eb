tellmora_test(test_icons SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_icons.cpp LIBS tellmora_browser)
tellmora_test(test_browserdelegate SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_browserdelegate.cpp LIBS tellmora_browser)
tellmora_test_with_few_fonts(test_browserdelegate)
tellmora_test(test_browsermodel SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_browsermodel.cpp LIBS tellmora_browser FIXTURES pg)
