# The attachments of the conversation screen between real devices over the local service.
velmor_add_gtest(velmor_app_attachments_tests GUI SOURCES attachments/attachment_controller_test.cpp
  LIBS velmor_app velmor_test_support velmor_device_test_support)

# Pictures of the attachments on the conversation screen (not a test): run under Xvfb,
# `velmor_attachment_screenshots build/screenshots/attachments`.
add_executable(velmor_attachment_screenshots attachments/attachment_screenshots.cpp)
velmor_target_defaults(velmor_attachment_screenshots)
target_include_directories(velmor_attachment_screenshots PRIVATE ui)
target_link_libraries(velmor_attachment_screenshots PRIVATE velmor_app velmor_test_support velmor_device_test_support
  velmor_screenshot_support Qt6::Quick)
