# The top of the conversation screen: header, disappearing timer and safety number.
target_sources(velmor_app PRIVATE
  src/features/conversation/conversation_header_controller.cpp
  src/features/conversation/conversation_header_controller.h
  src/features/conversation/safety_number_source.cpp
  src/features/conversation/safety_number_source.h
)
target_include_directories(velmor_app PRIVATE src/features/conversation)
qt_target_qml_sources(velmor_app
  QML_FILES
    qml/conversation/ConversationHeader.qml
    qml/conversation/DisappearingStrip.qml
    qml/conversation/DisappearSheet.qml
    qml/conversation/SafetyNumberSheet.qml
)
