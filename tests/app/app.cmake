tellmora_test(test_pagetabs SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_pagetabs.cpp ${CMAKE_CURRENT_LIST_DIR}/StubPage.h
  LIBS tellmora_pages)
tellmora_test(test_filebrowser SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_filebrowser.cpp ${CMAKE_CURRENT_LIST_DIR}/AppTestEnv.h
  LIBS tellmora_app)
if(TELLMORA_QHELPGENERATOR)
  tellmora_test(test_helpwindow SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_helpwindow.cpp ${CMAKE_CURRENT_LIST_DIR}/AppTestEnv.h
    ${CMAKE_CURRENT_LIST_DIR}/StubPage.h LIBS tellmora_app)
  target_include_directories(test_helpwindow PRIVATE ${PROJECT_SOURCE_DIR}/tests/browser)
  target_compile_definitions(test_helpwindow PRIVATE TELLMORA_QHELPGENERATOR="${TELLMORA_QHELPGENERATOR}")
endif()
tellmora_test(test_mainwindow SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_mainwindow.cpp ${CMAKE_CURRENT_LIST_DIR}/AppTestEnv.h
  ${CMAKE_CURRENT_LIST_DIR}/StubPage.h LIBS tellmora_app)
add_dependencies(test_mainwindow tellmora)
# Not a test: scripts/screenshot-app builds and runs it under Xvfb.
add_executable(app_screenshot EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/app_screenshot.cpp)
target_link_libraries(app_screenshot PRIVATE tellmora_app Qt6::Test)
tellmora_warnings(app_screenshot)
tellmora_test(test_mainwindow_live SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_mainwindow_live.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AppTestEnv.h LIBS tellmora_app FIXTURES pg)
target_compile_definitions(test_mainwindow_live PRIVATE TELLMORA_BUILT_MANUAL="${PROJECT_BINARY_DIR}/tellmora.qch")
add_dependencies(test_mainwindow_live tellmora)
# Window keys and close questions, with real key presses, against the test server.
tellmora_test(test_windowkeys SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_windowkeys.cpp ${CMAKE_CURRENT_LIST_DIR}/AppTestEnv.h
  LIBS tellmora_app FIXTURES pg)
target_include_directories(test_windowkeys PRIVATE ${PROJECT_SOURCE_DIR}/tests/browser)
tellmora_test_on_x(test_windowkeys)
