# The app lock: the controller, the lock layer and the password gate in C++; the lock screen, the
# password dialog and the settings row in Qt Quick.
velmor_add_gtest(velmor_app_lock_tests GUI
  SOURCES lock/app_lock_test.cpp lock/fake_biometric_gate.h
  LIBS velmor_app velmor_test_support)
set_target_properties(velmor_app_lock_tests PROPERTIES AUTOMOC ON)

add_executable(velmor_lock_quick_tests lock/quick_main.cpp)
set_target_properties(velmor_lock_quick_tests PROPERTIES AUTOMOC ON)
velmor_target_defaults(velmor_lock_quick_tests)
target_include_directories(velmor_lock_quick_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/ui)
target_link_libraries(velmor_lock_quick_tests PRIVATE velmor_app velmor_test_support velmor_shell_test_support
  Qt6::QuickTest Qt6::Quick)
add_test(NAME velmor_lock_quick_tests
  COMMAND velmor_lock_quick_tests -input ${CMAKE_CURRENT_SOURCE_DIR}/lock/quick)
set_tests_properties(velmor_lock_quick_tests PROPERTIES LABELS client TIMEOUT 300
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;VELMOR_UI_TEST=true;QT_QUICK_CONTROLS_STYLE=Basic")

# Pictures of the lock screen and the update dialog for a person to look at (a tool, not a test):
# `cmake --build build --target velmor_lock_screenshots_png` renders them under Xvfb.
add_executable(velmor_lock_screenshots lock/lock_screenshots.cpp)
velmor_target_defaults(velmor_lock_screenshots)
target_link_libraries(velmor_lock_screenshots PRIVATE velmor_app velmor_test_support velmor_screenshot_support Qt6::Quick)
add_custom_target(velmor_lock_screenshots_png
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=xcb VELMOR_UI_TEST=true
          xvfb-run -a -s "-screen 0 1400x900x24"
          $<TARGET_FILE:velmor_lock_screenshots> ${CMAKE_BINARY_DIR}/screenshots/lock
  DEPENDS velmor_lock_screenshots
  USES_TERMINAL)
