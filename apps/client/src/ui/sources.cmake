# The app shell: start-up, routes, theme, shared elements, first-run splash, and the QML module
# `Velmor` with every view (apps/client/qml).
target_sources(velmor_app PRIVATE
  src/app_entry.cpp
  src/app_entry.h
  src/ui/velmor_router.cpp
  src/ui/velmor_theme.cpp
  src/ui/welcome_flight.cpp
  src/ui/ui_helpers.cpp
  src/ui/text_prompt.cpp
  src/ui/shell_context.cpp
  src/ui/app_startup.cpp
  src/ui/home_shell.cpp
  src/ui/home_shell.h
)
target_compile_definitions(velmor_app PRIVATE VELMOR_APP_BUILDING)
# The generated QML type registration names the headers by file name only.
target_include_directories(velmor_app PRIVATE src/ui)
target_link_libraries(velmor_app PUBLIC Qt6::Gui Qt6::Qml Qt6::Quick Qt6::QuickControls2)

set(velmor_qml_singletons qml/theme/VelmorType.qml qml/home/Routes.qml)
set_source_files_properties(${velmor_qml_singletons} PROPERTIES QT_QML_SINGLETON_TYPE TRUE)

qt_add_qml_module(velmor_app
  URI Velmor
  VERSION 1.0
  NO_PLUGIN
  RESOURCE_PREFIX /qt/qml
  QML_FILES
    qml/VelmorApp.qml
    qml/theme/VelmorType.qml
    qml/theme/VelmorText.qml
    qml/theme/VelmorIcon.qml
    qml/controls/VelmorFilledButton.qml
    qml/controls/VelmorOutlinedButton.qml
    qml/controls/VelmorTonalButton.qml
    qml/controls/VelmorTextButton.qml
    qml/controls/VelmorTextField.qml
    qml/controls/VelmorDialog.qml
    qml/controls/VelmorSnackBar.qml
    qml/controls/VelmorDivider.qml
    qml/controls/VelmorFocusRing.qml
    qml/controls/VelmorToolTip.qml
    qml/controls/VelmorIconButton.qml
    qml/controls/VelmorSwitch.qml
    qml/controls/VelmorSegmentedButton.qml
    qml/controls/VelmorChip.qml
    qml/controls/VelmorFilterChip.qml
    qml/controls/VelmorInputChip.qml
    qml/controls/VelmorListTile.qml
    qml/controls/VelmorFab.qml
    qml/controls/VelmorCircularProgress.qml
    qml/controls/VelmorLinearProgress.qml
    qml/controls/VelmorTopBar.qml
    qml/controls/VelmorMenu.qml
    qml/controls/VelmorMenuItem.qml
    qml/controls/VelmorBottomSheet.qml
    qml/controls/VelmorRadioList.qml
    qml/elements/ProfileAvatar.qml
    qml/elements/VelmorEmptyState.qml
    qml/elements/VelmorSectionLabel.qml
    qml/elements/VelmorSearchField.qml
    qml/elements/VelmorGroupCard.qml
    qml/elements/VelmorNetworkBanner.qml
    qml/elements/VelmorErrorBanner.qml
    qml/elements/VelmorContentWidth.qml
    qml/elements/VelmorPageScroll.qml
    qml/elements/VelmorOrDivider.qml
    qml/elements/VelmorStepDots.qml
    qml/elements/VelmorBusyLabel.qml
    qml/elements/VelmorTextPrompt.qml
    qml/elements/VelmorDigitsText.qml
    qml/home/HomeShell.qml
    qml/home/NavigationRail.qml
    qml/home/NavigationBar.qml
    qml/home/BranchView.qml
    qml/home/RouteStack.qml
    qml/home/ChatsSplitShell.qml
    qml/home/PlaceholderPage.qml
    qml/home/Routes.qml
    qml/splash/WelcomeFlightGate.qml
    qml/splash/WelcomeFlight.qml
    qml/splash/VelmorBrandMark.qml
)

# The bundled fonts (scripts/setup.d/fonts.sh puts them there); configuring stops without them.
include(VelmorFonts)
velmor_require_fonts(${CMAKE_CURRENT_SOURCE_DIR}/qml/fonts/files)
file(GLOB velmor_font_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/qml/fonts/files/*.ttf)
list(FILTER velmor_font_files EXCLUDE REGEX "/MaterialSymbols[^/]*$")
list(FILTER velmor_font_files EXCLUDE REGEX "NotoColorEmoji\\.ttf$")
velmor_icon_fonts(${CMAKE_CURRENT_SOURCE_DIR}/qml/fonts/files ${CMAKE_CURRENT_BINARY_DIR}/icon-fonts velmor_icon_faces)
set(velmor_icon_names_file ${CMAKE_CURRENT_BINARY_DIR}/icon-fonts/icon-names.txt)
foreach(face IN LISTS velmor_icon_faces)
  get_filename_component(face_name ${face} NAME)
  set_source_files_properties(${face} PROPERTIES QT_RESOURCE_ALIAS ${face_name} GENERATED TRUE)
endforeach()
# Stored uncompressed: the fonts are read in place from the library's mapped image, never copied.
qt_add_resources(velmor_app velmor_fonts PREFIX /velmor/fonts BASE qml/fonts/files
  FILES ${velmor_font_files} ${velmor_icon_faces} OPTIONS -no-compress)
# The colour emoji face (stickers) is large: compiled straight into an object file, uncompressed,
# so that the font is read in place.
qt_add_resources(velmor_app velmor_emoji_font PREFIX /velmor/fonts BASE qml/fonts/files BIG_RESOURCES
  OPTIONS --no-compress FILES qml/fonts/files/NotoColorEmoji.ttf)
