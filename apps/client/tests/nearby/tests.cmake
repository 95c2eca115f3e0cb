# The nearby stack: the channel link against a scripted host, the verified store, and the Nearby
# screen's controllers over the real radio plugin on the simulated air and the local service.
velmor_add_gtest(velmor_app_nearby_link_tests SOURCES nearby/platform_link_test.cpp nearby/qr_code_test.cpp
  nearby/peer_model_test.cpp
  LIBS velmor_app velmor_test_support Qt6::Test)
target_include_directories(velmor_app_nearby_link_tests PRIVATE network)
velmor_add_gtest(velmor_app_nearby_screen_tests SOURCES nearby/nearby_screen_test.cpp
  LIBS velmor_app velmor_test_support velmor_device_test_support velmor_radio_plugin velmor_host_messenger Qt6::Test)

# Pictures of the Nearby screen (not a test): run under Xvfb,
# `velmor_nearby_screenshots build/screenshots/nearby`.
add_executable(velmor_nearby_screenshots nearby/nearby_screenshots.cpp)
velmor_target_defaults(velmor_nearby_screenshots)
target_include_directories(velmor_nearby_screenshots PRIVATE ui)
target_link_libraries(velmor_nearby_screenshots PRIVATE velmor_app velmor_test_support velmor_device_test_support velmor_radio_plugin
  velmor_host_messenger velmor_screenshot_support Qt6::Quick)

# The Nearby screen's QML in the shell's Qt Quick test program.
add_test(NAME velmor_nearby_quick_tests
  COMMAND velmor_ui_quick_tests -input ${CMAKE_CURRENT_SOURCE_DIR}/nearby/quick)
set_tests_properties(velmor_nearby_quick_tests PROPERTIES LABELS client TIMEOUT 300
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;VELMOR_UI_TEST=true")
