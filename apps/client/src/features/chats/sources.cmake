target_sources(velmor_app PRIVATE
  src/features/chats/message_payload.cpp
  src/features/chats/sticker_catalog.cpp
  src/features/chats/conversation_roles.cpp
  src/features/chats/conversation_prefs.cpp
  src/features/chats/conversation_prefs.h
)
