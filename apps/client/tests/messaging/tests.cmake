# The messaging engine between devices over the local service, started once per test binary.
velmor_add_gtest(velmor_app_messaging_tests SOURCES messaging/messaging_controller_test.cpp
  LIBS velmor_app velmor_test_support)
