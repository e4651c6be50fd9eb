# Diagram data, layouts and texts (pure), and the diagram queries against the server.
tellmora_test(test_erd SOURCES tst_erd.cpp ErdFixtures.h FakeResult.h
  LIBS tellmora_diagram PkgConfig::LIBPQ)
target_compile_definitions(test_erd PRIVATE TELLMORA_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data")
tellmora_test(test_erd_live SOURCES tst_erd_live.cpp
  LIBS tellmora_diagram PkgConfig::LIBPQ FIXTURES pg)
target_compile_definitions(test_erd_live PRIVATE TELLMORA_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data")
