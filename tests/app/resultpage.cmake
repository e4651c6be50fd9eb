# A monitoring entry's result page through its profile's Disconnect, Connect and
# Reconnect, against the test server, with key presses and clicks on real
# windows: an X server of its own (Xvfb) where there is one.
tellmora_test(test_resultpagesession SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_resultpagesession.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AppTestEnv.h LIBS tellmora_app FIXTURES pg)
tellmora_test_on_x(test_resultpagesession)
