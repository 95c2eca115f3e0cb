# Settings: the backup document's rules, and the settings, backup and deletion controllers over a
# real SQLite file and the local service.
velmor_add_gtest(velmor_app_settings_tests SOURCES settings/settings_test.cpp
  LIBS velmor_app velmor_test_support velmor_device_test_support Qt6::Test)

# Pictures of the settings screens (not a test): xvfb-run -a velmor_settings_screenshots <folder>
add_executable(velmor_settings_screenshots settings/settings_screenshots.cpp)
velmor_target_defaults(velmor_settings_screenshots)
target_include_directories(velmor_settings_screenshots PRIVATE ui)
target_link_libraries(velmor_settings_screenshots PRIVATE velmor_app velmor_test_support velmor_device_test_support
  velmor_screenshot_support Qt6::Quick)

# The settings QML in the shell's Qt Quick test program.
add_test(NAME velmor_settings_quick_tests
  COMMAND velmor_ui_quick_tests -input ${CMAKE_CURRENT_SOURCE_DIR}/settings/quick)
set_tests_properties(velmor_settings_quick_tests PROPERTIES LABELS client TIMEOUT 300
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;VELMOR_UI_TEST=true")

# The settings QML signed in, over a device on the local service.
add_executable(velmor_settings_quick_tests_signed_in settings/quick_main.cpp)
set_target_properties(velmor_settings_quick_tests_signed_in PROPERTIES AUTOMOC ON)
velmor_target_defaults(velmor_settings_quick_tests_signed_in)
target_link_libraries(velmor_settings_quick_tests_signed_in PRIVATE velmor_app velmor_test_support
  velmor_device_test_support velmor_shell_test_support Qt6::QuickTest Qt6::Quick)
add_test(NAME velmor_settings_signed_in_quick_tests
  COMMAND velmor_settings_quick_tests_signed_in -input ${CMAKE_CURRENT_SOURCE_DIR}/settings/quick_signed_in)
set_tests_properties(velmor_settings_signed_in_quick_tests PROPERTIES LABELS client TIMEOUT 300
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;VELMOR_UI_TEST=true;QT_QUICK_CONTROLS_STYLE=Basic")
