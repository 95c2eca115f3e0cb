# The sign-in screen: its controller against the local service.
velmor_add_gtest(velmor_app_auth_page_tests SOURCES auth/auth_page_controller_test.cpp auth/test_device.h
  LIBS velmor_app velmor_test_support velmor_device_test_support Qt6::Test)
target_include_directories(velmor_app_auth_page_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})

# Screenshots of every step of the sign-in screen (PNG files in the build folder) under Xvfb, for a
# person to look at: `cmake --build build --target velmor_auth_screenshots_png`. A tool, not a test.
add_executable(velmor_auth_screenshots auth/auth_screenshots.cpp)
velmor_target_defaults(velmor_auth_screenshots)
target_include_directories(velmor_auth_screenshots PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(velmor_auth_screenshots PRIVATE velmor_app velmor_test_support velmor_device_test_support
  velmor_screenshot_support Qt6::Quick)
add_custom_target(velmor_auth_screenshots_png
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=xcb VELMOR_UI_TEST=true
          xvfb-run -a -s "-screen 0 1400x900x24"
          $<TARGET_FILE:velmor_auth_screenshots> ${CMAKE_BINARY_DIR}/screenshots/auth
  DEPENDS velmor_auth_screenshots
  USES_TERMINAL)

# The real sign-in page (focus, keys, cross-fade, restoring view) against the local service.
find_package(Qt6 REQUIRED COMPONENTS QuickTest)
add_executable(velmor_auth_quick_tests auth/auth_quick_main.cpp)
set_target_properties(velmor_auth_quick_tests PROPERTIES AUTOMOC ON)
velmor_target_defaults(velmor_auth_quick_tests)
target_include_directories(velmor_auth_quick_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(velmor_auth_quick_tests PRIVATE velmor_app velmor_test_support velmor_device_test_support
  velmor_shell_test_support Qt6::QuickTest Qt6::Quick)
add_test(NAME velmor_auth_quick_tests
  COMMAND velmor_auth_quick_tests -input ${CMAKE_CURRENT_LIST_DIR}/quick)
set_tests_properties(velmor_auth_quick_tests PROPERTIES LABELS client TIMEOUT 300
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;VELMOR_UI_TEST=true;QT_QUICK_CONTROLS_STYLE=Basic")
