# What runs again for an editor page's rows, read-only and under their settings, against a real server.
tellmora_test(test_editorpage_rerun SOURCES tst_editorpage_rerun.cpp EditorPageFixture.h LIBS tellmora_results
  FIXTURES pg TIMEOUT 600)
