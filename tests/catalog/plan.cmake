# EXPLAIN plans captured from the real server.
tellmora_test(test_plan_live SOURCES tst_plan_live.cpp LIBS tellmora_catalog_plan PkgConfig::LIBPQ FIXTURES pg
  ENV TELLMORA_WRITE_PLAN_FIXTURES=$ENV{TELLMORA_WRITE_PLAN_FIXTURES})
