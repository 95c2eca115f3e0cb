# The messaging engine between devices over the local service, started once per test binary.
velmor_add_gtest(velmor_app_messaging_tests SOURCES messaging/messaging_controller_test.cpp
  LIBS velmor_app velmor_test_support velmor_device_test_support)

# A contact forged over the simulated mesh after a restart, between real devices over the local service.
velmor_add_gtest(velmor_app_mesh_identity_tests SOURCES messaging/mesh_identity_test.cpp
  LIBS velmor_app velmor_test_support velmor_device_test_support velmor_mesh_airspace)

# The incoming chain: batches, and a receiving child program killed at random points.
add_executable(velmor_chain_receiver messaging/chain_receiver.cpp)
velmor_target_defaults(velmor_chain_receiver)
target_link_libraries(velmor_chain_receiver PRIVATE velmor_app velmor_test_support)
velmor_add_gtest(velmor_app_incoming_chain_tests SOURCES messaging/incoming_chain_test.cpp
  LIBS velmor_app velmor_test_support velmor_device_test_support)
add_dependencies(velmor_app_incoming_chain_tests velmor_chain_receiver)
target_compile_definitions(velmor_app_incoming_chain_tests PRIVATE VELMOR_CHAIN_RECEIVER="$<TARGET_FILE:velmor_chain_receiver>")
