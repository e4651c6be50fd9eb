tellmora_test(test_editorpage_outcome SOURCES tst_editorpage_outcome.cpp EditorPageFixture.h LIBS tellmora_results
  FIXTURES pg TIMEOUT 600)
