# The attachments of the conversation screen between real devices over the local service.
velmor_add_gtest(velmor_app_attachments_tests GUI SOURCES attachments/attachment_controller_test.cpp
  LIBS velmor_app velmor_test_support velmor_device_test_support)
