# Settings: the backup document's rules, and the settings, backup and deletion controllers over a
# real SQLite file and the local service.
velmor_add_gtest(velmor_app_settings_tests SOURCES settings/settings_test.cpp
  LIBS velmor_app velmor_test_support velmor_device_test_support Qt6::Test)
