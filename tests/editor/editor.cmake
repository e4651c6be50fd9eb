tellmora_test(test_sqllexer SOURCES tst_sqllexer.cpp LexerProbe.h LIBS tellmora_editor)
# The delimiter table is process-wide, so filling it needs a process of its own.
tellmora_test(test_sqllexer_table SOURCES tst_sqllexer_table.cpp LexerProbe.h LIBS tellmora_editor)
tellmora_test(test_sqleditor SOURCES tst_sqleditor.cpp LIBS tellmora_editor)

# Not a test: scripts/screenshot-editor builds and runs it under Xvfb.
add_executable(editor_screenshot EXCLUDE_FROM_ALL editor_screenshot.cpp)
target_link_libraries(editor_screenshot PRIVATE tellmora_editor Qt6::Test)
tellmora_warnings(editor_screenshot)
