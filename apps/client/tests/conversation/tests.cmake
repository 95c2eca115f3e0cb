# The conversation header over the local service: titles, menus, the timer, and the safety number
# against an independent script.
velmor_add_gtest(velmor_app_conversation_header_tests SOURCES conversation/conversation_header_test.cpp
  LIBS velmor_app velmor_test_support velmor_device_test_support Qt6::Test)
target_compile_definitions(velmor_app_conversation_header_tests PRIVATE
  VELMOR_SAFETY_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/conversation/safety_number.py")
