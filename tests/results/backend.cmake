# What runs again for an editor page's rows, and what the page sends on its own, against a real server.
tellmora_test(test_editorpage_backend SOURCES tst_editorpage_backend.cpp EditorPageFixture.h LIBS tellmora_results
  FIXTURES pg TIMEOUT 600)
