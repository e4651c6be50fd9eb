# The connection dialog: its form, and Test Connection against the test server.
tellmora_test(test_connectiondialog SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_connectiondialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DialogRobot.h LIBS tellmora_browser FIXTURES pg)

# The panel against the test server and a private sshd; secrets in the settings file.
tellmora_test(test_connectionbrowser SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_connectionbrowser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DialogRobot.h LIBS tellmora_browser FIXTURES pg)

# The same program with a real Secret Service keyring (keyring-run gives it a private
# D-Bus session): the secret flows whose keychain answers come later.
tellmora_keyring_test(test_connectionbrowser_keyring TARGET test_connectionbrowser
  ARGS secretModes typedSecretWrittenAfterConnected refusedPasswordAndReconnect busyEditors duplicate
    newAndEdit sshTunnel sshPromptCancelled sshSecretOnlyForItsLogin
  FIXTURES pg ENV TELLMORA_TEST_KEYCHAIN=1)

# Not a test: scripts/screenshot-browser builds and runs it under Xvfb.
add_executable(browser_screenshot EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/browser_screenshot.cpp)
target_link_libraries(browser_screenshot PRIVATE tellmora_browser tellmora_test_support Qt6::Test)
tellmora_warnings(browser_screenshot)
