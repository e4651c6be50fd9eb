# Completion popup and the editor's language services (offscreen, real worker threads).
tellmora_test(test_completionpopup SOURCES tst_completionpopup.cpp LIBS tellmora_editor)
tellmora_test(test_languageservices SOURCES tst_languageservices.cpp ../catalog/LanguageFixture.h
  LIBS tellmora_editor)
target_include_directories(test_languageservices PRIVATE ${PROJECT_SOURCE_DIR}/tests/catalog)
# A snapshot loaded by a real Session feeds the editor's completion.
tellmora_test(test_languageservices_live SOURCES tst_languageservices_live.cpp LIBS tellmora_editor tellmora_session
  FIXTURES pg)

# Not a test: scripts/screenshot-completion builds and runs it under Xvfb.
add_executable(completion_screenshot EXCLUDE_FROM_ALL completion_screenshot.cpp)
target_link_libraries(completion_screenshot PRIVATE tellmora_editor Qt6::Test)
target_include_directories(completion_screenshot PRIVATE ${PROJECT_SOURCE_DIR}/tests/catalog)
tellmora_warnings(completion_screenshot)
