# Giving up an editor page's connection against a real server: a server that does not answer, and Reconnect's
# question about row changes not saved yet.
tellmora_test(test_editorpage_close SOURCES tst_editorpage_close.cpp EditorPageFixture.h LIBS tellmora_results
  FIXTURES pg TIMEOUT 600)
