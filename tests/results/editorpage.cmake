tellmora_test(test_statementtext SOURCES tst_statementtext.cpp LIBS tellmora_results)
tellmora_test(test_editorpage SOURCES tst_editorpage.cpp EditorPageFixture.h LIBS tellmora_results FIXTURES pg
  TIMEOUT 600)

# Not a test: scripts/screenshot-editor-page builds and runs it under Xvfb.
add_executable(editorpage_screenshot EXCLUDE_FROM_ALL editorpage_screenshot.cpp EditorPageFixture.h)
target_link_libraries(editorpage_screenshot PRIVATE tellmora_results tellmora_test_support Qt6::Test)
tellmora_warnings(editorpage_screenshot)
# The profile's own connection ends (idle_session_timeout, a terminated backend) while pages use theirs.
tellmora_test(test_editorpage_profileended SOURCES tst_editorpage_profileended.cpp EditorPageFixture.h
  LIBS tellmora_results FIXTURES pg TIMEOUT 600)
