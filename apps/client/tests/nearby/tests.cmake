# The nearby stack: the channel link against a scripted host, the verified store, and the Nearby
# screen's controllers over the real radio plugin on the simulated air and the local service.
velmor_add_gtest(velmor_app_nearby_link_tests SOURCES nearby/platform_link_test.cpp
  LIBS velmor_app velmor_test_support)
target_include_directories(velmor_app_nearby_link_tests PRIVATE network)
velmor_add_gtest(velmor_app_nearby_screen_tests SOURCES nearby/nearby_screen_test.cpp
  LIBS velmor_app velmor_test_support velmor_radio_plugin velmor_host_messenger Qt6::Test)
