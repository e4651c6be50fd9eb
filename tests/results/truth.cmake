tellmora_test(test_editorpage_truth SOURCES tst_editorpage_truth.cpp EditorPageFixture.h LIBS tellmora_results
  FIXTURES pg TIMEOUT 600)
