# Bytes that are not the text they seem: SQL_ASCII data, rows read under another encoding, script files.
tellmora_test(test_editorpage_encoding SOURCES tst_editorpage_encoding.cpp EditorPageFixture.h LIBS tellmora_results
  FIXTURES pg)
