# The messaging domain rules that the engine and several screens share: payload formats and their
# readers, the sticker catalogue, conversation preferences and the viewed conversation, role rules,
# blocked users, the contacts store and the person directory.
target_sources(velmor_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/message_payload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_payload.h
  ${CMAKE_CURRENT_LIST_DIR}/sticker_catalog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sticker_catalog.h
  ${CMAKE_CURRENT_LIST_DIR}/sticker_packs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sticker_packs.h
  ${CMAKE_CURRENT_LIST_DIR}/conversation_prefs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conversation_prefs.h
  ${CMAKE_CURRENT_LIST_DIR}/conversation_roles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conversation_roles.h
  ${CMAKE_CURRENT_LIST_DIR}/blocked_users.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blocked_users.h
  ${CMAKE_CURRENT_LIST_DIR}/contacts_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/contacts_store.h
  ${CMAKE_CURRENT_LIST_DIR}/person_directory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/person_directory.h
)
# The generated QML type registration names the headers by file name only.
target_include_directories(velmor_app PRIVATE ${CMAKE_CURRENT_LIST_DIR})
