# Quitting right after a statement was stopped: the editor page against the test server.
tellmora_test(test_quitafterrollback SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_quitafterrollback.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../results/EditorPageFixture.h LIBS tellmora_app FIXTURES pg)
target_include_directories(test_quitafterrollback PRIVATE ${PROJECT_SOURCE_DIR}/tests/results)
