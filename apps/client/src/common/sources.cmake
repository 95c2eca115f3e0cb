# Small pieces every layer may use: failures as sentences, time and size labels, the screen-lifetime
# guard, the shell's platform services (clipboard, files, links) and the picture decoder with its
# image provider.
target_sources(velmor_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/error_sentences.cpp
  ${CMAKE_CURRENT_LIST_DIR}/error_sentences.h
  ${CMAKE_CURRENT_LIST_DIR}/time_labels.cpp
  ${CMAKE_CURRENT_LIST_DIR}/time_labels.h
  ${CMAKE_CURRENT_LIST_DIR}/size_label.cpp
  ${CMAKE_CURRENT_LIST_DIR}/size_label.h
  ${CMAKE_CURRENT_LIST_DIR}/screen_lifetime.h
  ${CMAKE_CURRENT_LIST_DIR}/shell_services.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell_services.h
  ${CMAKE_CURRENT_LIST_DIR}/image_decoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image_decoder.h
  ${CMAKE_CURRENT_LIST_DIR}/image_provider.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image_provider.h
)
target_include_directories(velmor_app PRIVATE ${CMAKE_CURRENT_LIST_DIR})
