# The messenger's channels between the program and the library, and their CBOR forms.
target_sources(velmor_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/messenger.cpp
  ${CMAKE_CURRENT_LIST_DIR}/messenger.h
)
