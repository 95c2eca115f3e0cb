# The app lock: the controller, the lock layer and the password gate in C++; the lock screen, the
# password dialog and the settings row in Qt Quick.
velmor_add_gtest(velmor_app_lock_tests GUI
  SOURCES lock/app_lock_test.cpp lock/fake_biometric_gate.h
  LIBS velmor_app velmor_test_support)
set_target_properties(velmor_app_lock_tests PROPERTIES AUTOMOC ON)
