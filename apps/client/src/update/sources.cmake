# The updater: the appcast, the redirect walk, the download and the installer start; the shell's
# check, consent dialog and settings row.
target_sources(velmor_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/appcast.cpp
  ${CMAKE_CURRENT_LIST_DIR}/appcast.h
  ${CMAKE_CURRENT_LIST_DIR}/update_fetch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_fetch.h
  ${CMAKE_CURRENT_LIST_DIR}/app_updater.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_updater.h
  ${CMAKE_CURRENT_LIST_DIR}/../ui/update_prompt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ui/update_prompt.h
)
qt_target_qml_sources(velmor_app QML_FILES
  qml/update/UpdateConsentDialog.qml
  qml/settings/UpdateSettingRow.qml
)
