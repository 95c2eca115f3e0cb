# The sign-in screen: its controller and its QML.
target_sources(velmor_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/auth_page_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/auth_page_controller.h
)
# The generated QML type registration names the headers by file name only.
target_include_directories(velmor_app PRIVATE ${CMAKE_CURRENT_LIST_DIR})
qt_target_qml_sources(velmor_app QML_FILES
  qml/auth/AuthPage.qml
  qml/auth/AuthRestoring.qml
)
