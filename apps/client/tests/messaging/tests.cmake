# The messaging engine between devices over the local service, started once per test binary.
velmor_add_gtest(velmor_app_messaging_tests SOURCES messaging/messaging_controller_test.cpp
  LIBS velmor_app velmor_test_support velmor_device_test_support)

# A contact forged over the simulated mesh after a restart, between real devices over the local service.
velmor_add_gtest(velmor_app_mesh_identity_tests SOURCES messaging/mesh_identity_test.cpp
  LIBS velmor_app velmor_test_support velmor_device_test_support velmor_mesh_airspace)
