# Contacts and people: the contacts store, the person directory, the person picker and the contacts
# screen with its contact sheet.
target_sources(velmor_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/person_list_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/person_list_model.h
  ${CMAKE_CURRENT_LIST_DIR}/people_services.h
  ${CMAKE_CURRENT_LIST_DIR}/people_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/people_context.h
  ${CMAKE_CURRENT_LIST_DIR}/person_picker_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/person_picker_controller.h
  ${CMAKE_CURRENT_LIST_DIR}/contacts_screen_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/contacts_screen_controller.h
)
# The generated QML type registration names the headers by file name only.
target_include_directories(velmor_app PRIVATE ${CMAKE_CURRENT_LIST_DIR})

qt_target_qml_sources(velmor_app QML_FILES
  qml/contacts/ContactsPage.qml
  qml/contacts/ContactRow.qml
  qml/contacts/ContactSheet.qml
  qml/contacts/ConfirmRemoveContactDialog.qml
  qml/contacts/PersonHitTile.qml
  qml/contacts/PersonPickerList.qml
  qml/contacts/PersonPickerDialog.qml
)
