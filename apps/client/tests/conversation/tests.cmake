# The conversation header over the local service: titles, menus, the timer, and the safety number
# against an independent script.
velmor_add_gtest(velmor_app_conversation_header_tests SOURCES conversation/conversation_header_test.cpp
  LIBS velmor_app velmor_test_support velmor_device_test_support Qt6::Test)
target_compile_definitions(velmor_app_conversation_header_tests PRIVATE
  VELMOR_SAFETY_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/conversation/safety_number.py")

# Pictures of the header, the strip and the two sheets (not a test): run under Xvfb,
# `velmor_conversation_header_screenshots build/screenshots/conversation`. With --check it renders the
# safety sheet once and fails unless zbarimg reads its QR code back.
add_executable(velmor_conversation_header_screenshots conversation/header_screenshots.cpp)
velmor_target_defaults(velmor_conversation_header_screenshots)
target_include_directories(velmor_conversation_header_screenshots PRIVATE ui)
target_link_libraries(velmor_conversation_header_screenshots PRIVATE velmor_app velmor_test_support
  velmor_device_test_support velmor_screenshot_support Qt6::Quick)
add_test(NAME velmor_conversation_safety_qr_reads_back
  COMMAND velmor_conversation_header_screenshots ${CMAKE_CURRENT_BINARY_DIR}/conversation-qr-check --check)
set_tests_properties(velmor_conversation_safety_qr_reads_back PROPERTIES LABELS client TIMEOUT 120
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;VELMOR_UI_TEST=true;QT_QUICK_BACKEND=software")

# The header's QML in the shell's Qt Quick test program.
add_test(NAME velmor_conversation_header_quick_tests
  COMMAND velmor_ui_quick_tests -input ${CMAKE_CURRENT_SOURCE_DIR}/conversation/quick)
set_tests_properties(velmor_conversation_header_quick_tests PROPERTIES LABELS client TIMEOUT 300
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;VELMOR_UI_TEST=true;QT_QUICK_CONTROLS_STYLE=Basic")
