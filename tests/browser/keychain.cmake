# A keychain that refuses a write, in a keyring run of its own: the test leaves
# its keyring locked. There is no display, so the unlock prompt cannot show.
tellmora_keyring_test(test_connectionbrowser_keychain_refusal TARGET test_connectionbrowser
  ARGS keychainRefusalIsTold FIXTURES pg
  ENV TELLMORA_TEST_KEYCHAIN=1 TELLMORA_TEST_KEYCHAIN_REFUSAL=1)

# A keychain that fails one write and takes the next, in a keyring run of its
# own: the test takes the keyring's default collection away for a moment.
tellmora_keyring_test(test_connectionbrowser_keychain_failure TARGET test_connectionbrowser
  ARGS keychainFailureCountsForOneWrite FIXTURES pg
  ENV TELLMORA_TEST_KEYCHAIN=1 TELLMORA_TEST_KEYCHAIN_REFUSAL=1)

# A keychain that keeps secrets it was asked to remove, in a keyring run of its own:
# the test leaves its keyring locked.
tellmora_keyring_test(test_connectionbrowser_keychain_kept TARGET test_connectionbrowser
  ARGS keptSecretIsTold FIXTURES pg
  ENV TELLMORA_TEST_KEYCHAIN=1 TELLMORA_TEST_KEYCHAIN_REFUSAL=1)

# Edit Connection of a profile whose password is in a locked keyring, in a keyring run
# of its own: the test leaves its keyring locked.
tellmora_keyring_test(test_connectionbrowser_keychain_locked_edit TARGET test_connectionbrowser
  ARGS editAsksNothingOfALockedKeyring FIXTURES pg
  ENV TELLMORA_TEST_KEYCHAIN=1 TELLMORA_TEST_KEYCHAIN_REFUSAL=1)
