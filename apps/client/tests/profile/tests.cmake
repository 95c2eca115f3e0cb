# The conversation profile sheet, the report dialog and the display-name step.
velmor_add_gtest(velmor_app_profile_report_tests SOURCES profile/report_test.cpp
  LIBS velmor_app velmor_test_support Qt6::Test)
velmor_add_gtest(velmor_app_profile_sheet_tests SOURCES profile/profile_sheet_test.cpp
  LIBS velmor_app velmor_test_support velmor_device_test_support Qt6::Test)

# Screenshots of the profile sheet and the report dialog: xvfb-run -a velmor_profile_screenshots <folder>
add_executable(velmor_profile_screenshots profile/profile_screenshots.cpp)
velmor_target_defaults(velmor_profile_screenshots)
target_link_libraries(velmor_profile_screenshots PRIVATE velmor_app velmor_test_support velmor_device_test_support
  velmor_screenshot_support Qt6::Quick)
