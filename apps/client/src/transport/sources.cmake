# Cloud transport: the service's WebSocket and envelope posts, typing and receipt frames.
target_sources(velmor_app PRIVATE
  src/transport/cloud_transport.cpp
  src/transport/cloud_transport.h
  src/transport/control_frames.cpp
  src/transport/control_frames.h
)
target_link_libraries(velmor_app PUBLIC Qt6::WebSockets QCoro6::WebSockets)
