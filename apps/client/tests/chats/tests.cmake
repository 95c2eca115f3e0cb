velmor_add_gtest(velmor_app_chats_tests
  SOURCES chats/message_payload_test.cpp chats/sticker_catalog_test.cpp chats/conversation_prefs_test.cpp
          chats/conversation_roles_test.cpp chats/chat_list_test.cpp
          chats/conversation_model_test.cpp
  LIBS velmor_app velmor_test_support Qt6::Test)
velmor_add_fuzzer(velmor_fuzz_payloads SOURCES chats/payload_fuzz.cpp LIBS velmor_app CORPUS chats/fuzz_corpus)

# The conversation screen's sticker sheet, message menu and select mode as PNG files (for a person
# to look at): xvfb-run -a velmor_conversation_screenshots <folder>
add_executable(velmor_conversation_screenshots chats/conversation_screenshots.cpp)
velmor_target_defaults(velmor_conversation_screenshots)
target_link_libraries(velmor_conversation_screenshots PRIVATE velmor_app velmor_test_support velmor_screenshot_support Qt6::Quick)
