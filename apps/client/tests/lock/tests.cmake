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
