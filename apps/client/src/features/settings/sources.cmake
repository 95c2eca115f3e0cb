# Settings: the settings screen with linked devices and the encrypted backups, the account-deletion
# page and the two legal pages (their texts are data: legal/*.json).
target_sources(velmor_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/backup_document.cpp
  ${CMAKE_CURRENT_LIST_DIR}/backup_document.h
  ${CMAKE_CURRENT_LIST_DIR}/backup_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/backup_controller.h
  ${CMAKE_CURRENT_LIST_DIR}/device_list_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_list_model.h
  ${CMAKE_CURRENT_LIST_DIR}/settings_page_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_page_controller.h
  ${CMAKE_CURRENT_LIST_DIR}/delete_account_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/delete_account_controller.h
  ${CMAKE_CURRENT_LIST_DIR}/legal_pages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/legal_pages.h
)
# The generated QML type registration names the headers by file name only.
target_include_directories(velmor_app PRIVATE ${CMAKE_CURRENT_LIST_DIR})

qt_add_resources(velmor_app velmor_legal_texts PREFIX /velmor/legal BASE ${CMAKE_CURRENT_LIST_DIR}/legal
  FILES ${CMAKE_CURRENT_LIST_DIR}/legal/privacy.json ${CMAKE_CURRENT_LIST_DIR}/legal/terms.json)

qt_target_qml_sources(velmor_app QML_FILES
  qml/settings/SettingsPage.qml
  qml/settings/SettingsSection.qml
  qml/settings/LinkDeviceSheet.qml
  qml/settings/PhotoSheet.qml
  qml/settings/RevokeDeviceDialog.qml
  qml/settings/RestoreChoiceDialog.qml
  qml/settings/BackupProgressDialog.qml
  qml/settings/DeleteAccountPage.qml
  qml/settings/LegalPage.qml
  qml/settings/PrivacyPolicyPage.qml
  qml/settings/TermsOfUsePage.qml
)
