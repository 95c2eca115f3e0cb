# The attachments of the conversation screen between real devices over the local service.
velmor_add_gtest(velmor_app_attachments_tests GUI SOURCES attachments/attachment_controller_test.cpp
  LIBS velmor_app velmor_test_support velmor_device_test_support velmor_hostile_pictures)

# Pictures of the attachments on the conversation screen (not a test): run under Xvfb,
# `velmor_attachment_screenshots build/screenshots/attachments`.
add_executable(velmor_attachment_screenshots attachments/attachment_screenshots.cpp)
velmor_target_defaults(velmor_attachment_screenshots)
target_include_directories(velmor_attachment_screenshots PRIVATE ui)
target_link_libraries(velmor_attachment_screenshots PRIVATE velmor_app velmor_test_support velmor_device_test_support
  velmor_screenshot_support Qt6::Quick)

# The compose dialog's QML (focus, keys, the preview) over a scripted file picker.
add_executable(velmor_attachments_quick_tests attachments/quick_main.cpp)
set_target_properties(velmor_attachments_quick_tests PROPERTIES AUTOMOC ON)
velmor_target_defaults(velmor_attachments_quick_tests)
target_link_libraries(velmor_attachments_quick_tests PRIVATE velmor_app velmor_test_support velmor_shell_test_support velmor_hostile_pictures
  Qt6::QuickTest Qt6::Quick)
add_test(NAME velmor_attachments_quick_tests
  COMMAND velmor_attachments_quick_tests -input ${CMAKE_CURRENT_SOURCE_DIR}/attachments/quick)
set_tests_properties(velmor_attachments_quick_tests PROPERTIES LABELS client TIMEOUT 300
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;VELMOR_UI_TEST=true;QT_QUICK_CONTROLS_STYLE=Basic")
