# The nearby stack over the host's radio: the channel link, the mesh bundle, first-meeting numbers
# and the verified store; the Nearby screen's controllers and views.
target_sources(velmor_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/platform_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform_channel.h
  ${CMAKE_CURRENT_LIST_DIR}/platform_gatt_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform_gatt_link.h
  ${CMAKE_CURRENT_LIST_DIR}/nearby_verified_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nearby_verified_store.h
  ${CMAKE_CURRENT_LIST_DIR}/qr_code_item.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qr_code_item.h
  ${CMAKE_CURRENT_LIST_DIR}/../features/nearby/nearby_page_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../features/nearby/nearby_page_controller.h
  ${CMAKE_CURRENT_LIST_DIR}/../features/nearby/first_meeting_sheet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../features/nearby/first_meeting_sheet.h
)
target_include_directories(velmor_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../features/nearby ${CMAKE_CURRENT_LIST_DIR})
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
target_link_libraries(velmor_app PRIVATE PkgConfig::QRENCODE)

qt_target_qml_sources(velmor_app QML_FILES
  qml/nearby/NearbyPage.qml
  qml/nearby/NearbyPeerRow.qml
  qml/nearby/NearbyFirstMeetingSheet.qml
)
