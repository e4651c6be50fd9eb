tellmora_test(test_connectionprofile SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_connectionprofile.cpp
  LIBS tellmora_config FIXTURES pg)
tellmora_test(test_profilestore SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_profilestore.cpp
  LIBS tellmora_config)
# No keychain is reachable here: the session bus, as in every test, is a socket nobody serves.
tellmora_test(test_passwordstore SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_passwordstore.cpp
  LIBS tellmora_config)

# A real Secret Service keyring: the test runs inside keyring-run's private D-Bus session.
add_executable(test_passwordkeyring ${CMAKE_CURRENT_LIST_DIR}/tst_passwordkeyring.cpp)
target_link_libraries(test_passwordkeyring PRIVATE Qt6::Test tellmora_test_support tellmora_config
  Qt6Keychain::Qt6Keychain)
tellmora_warnings(test_passwordkeyring)
tellmora_keyring_test(test_passwordkeyring TARGET test_passwordkeyring)

# The same program's locked-keyring case, in a keyring run of its own: it leaves the keyring locked.
tellmora_keyring_test(test_passwordkeyring_locked TARGET test_passwordkeyring
  ARGS lockedKeyringKeepsRemovedSecret ENV TELLMORA_TEST_KEYRING_LOCK=1)
