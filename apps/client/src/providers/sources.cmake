# The provider graph and the session: database session store, controllers and the scope that owns them.
target_sources(velmor_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/session_state_bridge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_state_bridge.h
  ${CMAKE_CURRENT_LIST_DIR}/../crypto/database_session_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../crypto/database_session_store.h
  ${CMAKE_CURRENT_LIST_DIR}/async_value.h
  ${CMAKE_CURRENT_LIST_DIR}/session_state_source.h
  ${CMAKE_CURRENT_LIST_DIR}/nearby_identity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nearby_identity.h
  ${CMAKE_CURRENT_LIST_DIR}/nearby_enabled_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nearby_enabled_controller.h
  ${CMAKE_CURRENT_LIST_DIR}/messaging_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/messaging_controller.h
  ${CMAKE_CURRENT_LIST_DIR}/messaging_internal.h
  ${CMAKE_CURRENT_LIST_DIR}/messaging_send.cpp
  ${CMAKE_CURRENT_LIST_DIR}/messaging_distribution.cpp
  ${CMAKE_CURRENT_LIST_DIR}/messaging_attachments.cpp
  ${CMAKE_CURRENT_LIST_DIR}/messaging_bundle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/messaging_bundle.h
  ${CMAKE_CURRENT_LIST_DIR}/messaging_conversations.cpp
  ${CMAKE_CURRENT_LIST_DIR}/messaging_incoming.cpp
  ${CMAKE_CURRENT_LIST_DIR}/messaging_outbox.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crypto_engine_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crypto_engine_controller.h
  ${CMAKE_CURRENT_LIST_DIR}/session_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_controller.h
  ${CMAKE_CURRENT_LIST_DIR}/provider_scope.h
  ${CMAKE_CURRENT_LIST_DIR}/theme_mode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/theme_mode.h
  ${CMAKE_CURRENT_LIST_DIR}/pending_conversation.h
)
target_link_libraries(velmor_app PUBLIC velmor_crypto)
# The messaging engine reaches the nearby mesh through its transport and discovery seams.
target_link_libraries(velmor_app PUBLIC velmor_mesh)
target_include_directories(velmor_app PRIVATE ${CMAKE_CURRENT_LIST_DIR})
