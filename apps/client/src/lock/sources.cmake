# The app lock: its controller, the verification seam with the account-password gate, the lock
# layer, and their QML.
target_sources(velmor_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/biometric_gate.h
  ${CMAKE_CURRENT_LIST_DIR}/password_gate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/password_gate.h
  ${CMAKE_CURRENT_LIST_DIR}/app_lock_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_lock_controller.h
  ${CMAKE_CURRENT_LIST_DIR}/../ui/app_lock_gate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ui/app_lock_gate.h
)
# The generated QML type registration names the headers by file name only.
target_include_directories(velmor_app PRIVATE ${CMAKE_CURRENT_LIST_DIR})
qt_target_qml_sources(velmor_app QML_FILES
  qml/lock/AppLockGate.qml
  qml/lock/LockScrim.qml
  qml/lock/LockPasswordDialog.qml
  qml/settings/AppLockSettingRow.qml
)
