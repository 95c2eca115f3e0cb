# The sign-in screen: its controller against the local service.
velmor_add_gtest(velmor_app_auth_page_tests SOURCES auth/auth_page_controller_test.cpp auth/test_device.h
  LIBS velmor_app velmor_test_support Qt6::Test)
target_include_directories(velmor_app_auth_page_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
