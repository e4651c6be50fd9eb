# Which grid rows an editor page lets the user edit and save, against a real server.
tellmora_test(test_editorpage_rows SOURCES tst_editorpage_rows.cpp EditorPageFixture.h LIBS tellmora_results
  FIXTURES pg TIMEOUT 600)
