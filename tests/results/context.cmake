# Rows of an editor page end with the connection or the transaction they were read in, against a real server.
tellmora_test(test_editorpage_context SOURCES tst_editorpage_context.cpp EditorPageFixture.h LIBS tellmora_results
  FIXTURES pg TIMEOUT 600)
