# Attachments on the conversation screen: the attach flow with its compose dialog, the bubbles'
# previews, the viewer and the saved copies.
target_sources(velmor_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/attachment_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/attachment_controller.h
  ${CMAKE_CURRENT_LIST_DIR}/attachment_pictures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/attachment_pictures.h
)
# The generated QML type registration names the headers by file name only.
target_include_directories(velmor_app PRIVATE ${CMAKE_CURRENT_LIST_DIR})

qt_target_qml_sources(velmor_app QML_FILES
  qml/chats/AttachmentComposeDialog.qml
  qml/chats/AttachmentBody.qml
  qml/chats/AttachmentViewer.qml
)
