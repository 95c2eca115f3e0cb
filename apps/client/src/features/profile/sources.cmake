# The conversation profile sheet, the report dialog and the display-name dialog.
target_sources(velmor_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/profile_services.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profile_services.h
  ${CMAKE_CURRENT_LIST_DIR}/report_mail.cpp
  ${CMAKE_CURRENT_LIST_DIR}/report_mail.h
  ${CMAKE_CURRENT_LIST_DIR}/photo_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/photo_check.h
  ${CMAKE_CURRENT_LIST_DIR}/peer_profile_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peer_profile_members.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peer_profile_people.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peer_profile_controller.h
  ${CMAKE_CURRENT_LIST_DIR}/report_user_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/report_user_controller.h
)
# The generated QML type registration names the headers by file name only.
target_include_directories(velmor_app PRIVATE ${CMAKE_CURRENT_LIST_DIR})
qt_target_qml_sources(velmor_app QML_FILES
  qml/profile/PeerProfileSheet.qml
  qml/profile/ReportUserDialog.qml
  qml/profile/DisplayNameDialog.qml
  qml/profile/ConfirmActionDialog.qml
)
