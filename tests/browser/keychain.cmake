# A keychain that refuses a write, in a keyring run of its own: the test leaves
# its keyring locked. No display, so the unlock prompt cannot show.
add_test(NAME test_connectionbrowser_keychain_refusal
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../harness/keyring-run $<TARGET_FILE:test_connectionbrowser>
    keychainRefusalIsTold)
set_tests_properties(test_connectionbrowser_keychain_refusal PROPERTIES
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;DISPLAY=;WAYLAND_DISPLAY=;TELLMORA_PG_ENV=${TELLMORA_PG_ENV_FILE};TELLMORA_TEST_KEYCHAIN=1;TELLMORA_TEST_KEYCHAIN_REFUSAL=1;${TELLMORA_SANITIZER_ENV};XDG_CURRENT_DESKTOP=;DESKTOP_SESSION="
  FIXTURES_REQUIRED pg
  TIMEOUT 300
  SKIP_RETURN_CODE 77)

# A keychain that fails one write and takes the next, in a keyring run of its
# own: the test takes the keyring's default collection away for a moment.
add_test(NAME test_connectionbrowser_keychain_failure
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../harness/keyring-run $<TARGET_FILE:test_connectionbrowser>
    keychainFailureCountsForOneWrite)
set_tests_properties(test_connectionbrowser_keychain_failure PROPERTIES
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;DISPLAY=;WAYLAND_DISPLAY=;TELLMORA_PG_ENV=${TELLMORA_PG_ENV_FILE};TELLMORA_TEST_KEYCHAIN=1;TELLMORA_TEST_KEYCHAIN_REFUSAL=1;${TELLMORA_SANITIZER_ENV};XDG_CURRENT_DESKTOP=;DESKTOP_SESSION="
  FIXTURES_REQUIRED pg
  TIMEOUT 300
  SKIP_RETURN_CODE 77)

# A keychain that keeps secrets it was asked to remove, in a keyring run of its own:
# the test leaves its keyring locked.
add_test(NAME test_connectionbrowser_keychain_kept
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../harness/keyring-run $<TARGET_FILE:test_connectionbrowser>
    keptSecretIsTold)
set_tests_properties(test_connectionbrowser_keychain_kept PROPERTIES
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;DISPLAY=;WAYLAND_DISPLAY=;TELLMORA_PG_ENV=${TELLMORA_PG_ENV_FILE};TELLMORA_TEST_KEYCHAIN=1;TELLMORA_TEST_KEYCHAIN_REFUSAL=1;${TELLMORA_SANITIZER_ENV};XDG_CURRENT_DESKTOP=;DESKTOP_SESSION="
  FIXTURES_REQUIRED pg
  TIMEOUT 300
  SKIP_RETURN_CODE 77)

# Edit Connection of a profile whose password is in a locked keyring, in a keyring run
# of its own: the test leaves its keyring locked.
add_test(NAME test_connectionbrowser_keychain_locked_edit
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../harness/keyring-run $<TARGET_FILE:test_connectionbrowser>
    editAsksNothingOfALockedKeyring)
set_tests_properties(test_connectionbrowser_keychain_locked_edit PROPERTIES
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;DISPLAY=;WAYLAND_DISPLAY=;TELLMORA_PG_ENV=${TELLMORA_PG_ENV_FILE};TELLMORA_TEST_KEYCHAIN=1;TELLMORA_TEST_KEYCHAIN_REFUSAL=1;${TELLMORA_SANITIZER_ENV};XDG_CURRENT_DESKTOP=;DESKTOP_SESSION="
  FIXTURES_REQUIRED pg
  TIMEOUT 300
  SKIP_RETURN_CODE 77)
