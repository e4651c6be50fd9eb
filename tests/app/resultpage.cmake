# A monitoring entry's result page through its profile's Disconnect, Connect and
# Reconnect, against the test server, with key presses and clicks on real
# windows: an X server of its own (Xvfb) where there is one.
tellmora_test(test_resultpagesession SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_resultpagesession.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AppTestEnv.h LIBS tellmora_app FIXTURES pg)
find_program(TELLMORA_XVFB_RUN xvfb-run)
if(TELLMORA_XVFB_RUN)
  add_test(NAME test_resultpagesession_xcb
    COMMAND ${TELLMORA_PRIVATE_HOME} ${TELLMORA_XVFB_RUN} -a -s "-screen 0 1280x900x24" $<TARGET_FILE:test_resultpagesession>)
  get_test_property(test_resultpagesession ENVIRONMENT env)
  set_tests_properties(test_resultpagesession_xcb PROPERTIES
    ENVIRONMENT "${env};QT_QPA_PLATFORM=xcb" TIMEOUT 300 FIXTURES_REQUIRED pg)
endif()
