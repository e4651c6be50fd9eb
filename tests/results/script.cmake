# Script text as an editor page sends it, against a real server.
tellmora_test(test_editorpage_script SOURCES tst_editorpage_script.cpp EditorPageFixture.h LIBS tellmora_results
  FIXTURES pg)
