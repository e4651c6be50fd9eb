# The connection dialog: its form, and Test Connection against the test server.
tellmora_test(test_connectiondialog SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_connectiondialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DialogRobot.h LIBS tellmora_browser FIXTURES pg)
