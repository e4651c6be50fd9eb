# Giving up an editor page's connection against a real server: a server that does not answer, and Reconnect's
# question about row changes not saved yet.
tellmora_test(test_editorpage_close SOURCES tst_editorpage_close.cpp EditorPageFixture.h LIBS tellmora_results
  FIXTURES pg TIMEOUT 600)
# A COMMIT on its way when the page gives up its connection, against a server whose COMMIT waits for a standby
# that is not there.
tellmora_test(test_editorpage_commitwait SOURCES tst_editorpage_commitwait.cpp EditorPageFixture.h
  LIBS tellmora_results FIXTURES pg TIMEOUT 600)
