tellmora_test(test_connectionprofile SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_connectionprofile.cpp
  LIBS tellmora_config FIXTURES pg)
tellmora_test(test_profilestore SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_profilestore.cpp
  LIBS tellmora_config)
# No keychain is reachable here: the session bus points at a socket nobody serves.
tellmora_test(test_passwordstore SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_passwordstore.cpp
  LIBS tellmora_config
  ENV DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tellmora-no-bus XDG_CURRENT_DESKTOP= DESKTOP_SESSION=)

# A real Secret Service keyring: the test runs inside keyring-run's private D-Bus session.
add_executable(test_passwordkeyring ${CMAKE_CURRENT_LIST_DIR}/tst_passwordkeyring.cpp)
target_link_libraries(test_passwordkeyring PRIVATE Qt6::Test tellmora_test_support tellmora_config
  Qt6Keychain::Qt6Keychain)
tellmora_warnings(test_passwordkeyring)
add_test(NAME test_passwordkeyring
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../harness/keyring-run $<TARGET_FILE:test_passwordkeyring>)
set_tests_properties(test_passwordkeyring PROPERTIES
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${TELLMORA_SANITIZER_ENV};XDG_CURRENT_DESKTOP=;DESKTOP_SESSION="
  TIMEOUT 300
  SKIP_RETURN_CODE 77)

# The same program's locked-keyring case, in a keyring run of its own: it leaves the keyring locked.
add_test(NAME test_passwordkeyring_locked
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../harness/keyring-run $<TARGET_FILE:test_passwordkeyring>
    lockedKeyringKeepsRemovedSecret)
set_tests_properties(test_passwordkeyring_locked PROPERTIES
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;DISPLAY=;WAYLAND_DISPLAY=;TELLMORA_TEST_KEYRING_LOCK=1;${TELLMORA_SANITIZER_ENV};XDG_CURRENT_DESKTOP=;DESKTOP_SESSION="
  TIMEOUT 300
  SKIP_RETURN_CODE 77)
