target_sources(velmor_app PRIVATE
  src/features/chats/message_payload.cpp
  src/features/chats/sticker_catalog.cpp
  src/features/chats/conversation_roles.cpp
  src/features/chats/conversation_prefs.cpp
  src/features/chats/conversation_prefs.h
  src/features/chats/chat_list_model.cpp
  src/features/chats/chat_list_controller.cpp
  src/features/chats/typing_signals.cpp
  src/features/chats/new_conversation.cpp
  src/features/chats/conversation_model.cpp
  src/features/chats/conversation_controller.cpp
  src/features/chats/composer_controller.cpp
  src/features/blocking/blocked_users.cpp
  src/features/common/screen_scope.cpp
)
target_include_directories(velmor_app PRIVATE src/features/chats)
qt_target_qml_sources(velmor_app
  QML_FILES
    qml/chats/ChatsPage.qml
    qml/chats/ChatRow.qml
    qml/chats/NewChatSheet.qml
    qml/chats/NewMessageDialog.qml
    qml/chats/NewGroupDialog.qml
    qml/chats/ConversationPage.qml
    qml/chats/MessageBubble.qml
    qml/chats/Composer.qml
)
