velmor_add_gtest(velmor_app_chats_tests
  SOURCES chats/message_payload_test.cpp chats/sticker_catalog_test.cpp chats/conversation_prefs_test.cpp
          chats/conversation_roles_test.cpp
  LIBS velmor_app velmor_test_support)
velmor_add_fuzzer(velmor_fuzz_payloads SOURCES chats/payload_fuzz.cpp LIBS velmor_app CORPUS chats/fuzz_corpus)
