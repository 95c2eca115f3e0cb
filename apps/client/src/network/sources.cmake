# Service link: REST client, TLS pinning, browser sign-in, push registration.
target_sources(velmor_app PRIVATE
  src/network/tls_pinning.cpp
  src/network/http_client.cpp
  src/network/websocket_tls.cpp
  src/network/websocket_tls.h
  src/network/api_exception.cpp
  src/network/api_client.cpp
  src/network/api_reading.h
  src/network/api_auth.cpp
  src/network/api_account.cpp
  src/network/api_conversations.cpp
  src/network/api_keys.cpp
  src/network/api_media.cpp
  src/auth/native_oauth.cpp
  src/push/push_settings.cpp
  src/push/push_settings.h
)
target_link_libraries(velmor_app PUBLIC Qt6::WebSockets QCoro6::WebSockets PRIVATE Qt6::Gui)
