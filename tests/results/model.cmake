tellmora_test(test_resultmodel SOURCES tst_resultmodel.cpp LIBS tellmora_results PkgConfig::LIBPQ)
if(TARGET PkgConfig::ICU)
  # The text sort's order is checked against the collator's own comparison.
  target_link_libraries(test_resultmodel PRIVATE PkgConfig::ICU)
  target_compile_definitions(test_resultmodel PRIVATE TELLMORA_ICU_COLLATION)
endif()
