target_sources(velmor_app PRIVATE
  src/crypto/velmor_secure_storage.cpp
)
target_link_libraries(velmor_app PUBLIC velmor_platform)
