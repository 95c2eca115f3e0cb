# The conversation profile sheet, the report dialog and the display-name step.
velmor_add_gtest(velmor_app_profile_report_tests SOURCES profile/report_test.cpp
  LIBS velmor_app velmor_test_support velmor_shell_test_support Qt6::Test)
velmor_add_gtest(velmor_app_profile_sheet_tests SOURCES profile/profile_sheet_test.cpp
  LIBS velmor_app velmor_test_support velmor_device_test_support velmor_shell_test_support Qt6::Test)

# Screenshots of the profile sheet and the report dialog: xvfb-run -a velmor_profile_screenshots <folder>
add_executable(velmor_profile_screenshots profile/profile_screenshots.cpp)
velmor_target_defaults(velmor_profile_screenshots)
target_link_libraries(velmor_profile_screenshots PRIVATE velmor_app velmor_test_support velmor_device_test_support
  velmor_screenshot_support Qt6::Quick)

# Qt Quick tests of what the profile QML adds: keys, focus and what the dialogs do with the answers.
find_package(Qt6 REQUIRED COMPONENTS QuickTest)
add_executable(velmor_profile_quick_tests profile/quick_main.cpp)
set_target_properties(velmor_profile_quick_tests PROPERTIES AUTOMOC ON)
velmor_target_defaults(velmor_profile_quick_tests)
target_link_libraries(velmor_profile_quick_tests PRIVATE velmor_app velmor_test_support velmor_shell_test_support
  Qt6::QuickTest Qt6::Quick)
add_test(NAME velmor_profile_quick_tests
  COMMAND velmor_profile_quick_tests -input ${CMAKE_CURRENT_SOURCE_DIR}/profile/quick)
set_tests_properties(velmor_profile_quick_tests PROPERTIES LABELS client TIMEOUT 300
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;VELMOR_UI_TEST=true;QT_QUICK_CONTROLS_STYLE=Basic")
