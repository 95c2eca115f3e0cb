# The shell's tests: C++ (error sentences, time labels, start-up, first-run gate) and Qt Quick
# (routes, home shell, wheel relay, splash, theme), all offscreen; the screenshots under Xvfb.
velmor_add_gtest(velmor_app_ui_tests GUI
  SOURCES ui/error_sentences_test.cpp ui/time_labels_test.cpp ui/shell_test.cpp ui/image_decoder_test.cpp ui/text_prompt_test.cpp
          ui/icon_font_test.cpp
  LIBS velmor_app velmor_test_support velmor_hostile_pictures Qt6::Test)
target_compile_definitions(velmor_app_ui_tests PRIVATE VELMOR_ICON_NAMES_FILE="${velmor_icon_names_file}")

find_package(Qt6 REQUIRED COMPONENTS QuickTest)
# The shell's test services, and the setup the Qt Quick test programs share.
add_library(velmor_shell_test_support STATIC ui/shell_support.cpp ui/shell_support.h)
set_target_properties(velmor_shell_test_support PROPERTIES AUTOMOC ON)
velmor_target_defaults(velmor_shell_test_support)
target_link_libraries(velmor_shell_test_support PUBLIC velmor_app Qt6::Qml)

add_executable(velmor_ui_quick_tests ui/quick_main.cpp)
set_target_properties(velmor_ui_quick_tests PROPERTIES AUTOMOC ON)
velmor_target_defaults(velmor_ui_quick_tests)
target_link_libraries(velmor_ui_quick_tests PRIVATE velmor_app velmor_test_support velmor_shell_test_support Qt6::QuickTest
  Qt6::Quick)
add_test(NAME velmor_ui_quick_tests
  COMMAND velmor_ui_quick_tests -input ${CMAKE_CURRENT_SOURCE_DIR}/ui/quick)
set_tests_properties(velmor_ui_quick_tests PROPERTIES LABELS client TIMEOUT 300
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;VELMOR_UI_TEST=true;QT_QUICK_CONTROLS_STYLE=Basic")

# Screenshots of the main places and the controls gallery (PNG files for a person to look at, not
# a test): `cmake --build build --target velmor_screenshots` renders them under Xvfb into
# build/screenshots/shell.
# What the screenshot tools share: settling and writing the PNG files.
add_library(velmor_screenshot_support STATIC ui/screenshot_support.cpp ui/screenshot_support.h)
velmor_target_defaults(velmor_screenshot_support)
target_link_libraries(velmor_screenshot_support PUBLIC velmor_shell_test_support velmor_test_support Qt6::Quick)

add_executable(velmor_shell_screenshots ui/screenshots.cpp)
velmor_target_defaults(velmor_shell_screenshots)
target_link_libraries(velmor_shell_screenshots PRIVATE velmor_app velmor_test_support velmor_screenshot_support Qt6::Quick)
add_custom_target(velmor_screenshots
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=xcb VELMOR_UI_TEST=true
          xvfb-run -a -s "-screen 0 1400x900x24"
          $<TARGET_FILE:velmor_shell_screenshots> ${CMAKE_BINARY_DIR}/screenshots/shell
          ${CMAKE_CURRENT_SOURCE_DIR}/ui/qml/ElementsGallery.qml
  DEPENDS velmor_shell_screenshots
  USES_TERMINAL)

# Configuring without the bundled fonts stops with the command that fetches them.
add_test(NAME velmor_fonts_required_without_fonts
  COMMAND ${CMAKE_COMMAND} -DVELMOR_FONT_DIR=${CMAKE_CURRENT_BINARY_DIR}/no-fonts -P ${PROJECT_SOURCE_DIR}/cmake/VelmorFonts.cmake)
set_tests_properties(velmor_fonts_required_without_fonts PROPERTIES LABELS client
  PASS_REGULAR_EXPRESSION "The bundled fonts are missing[^`]*Outfit-400Regular.ttf[^`]*: run[ \n]+`bash[ \n]+scripts/setup`")
add_test(NAME velmor_fonts_required_with_fonts
  COMMAND ${CMAKE_COMMAND} -DVELMOR_FONT_DIR=${CMAKE_CURRENT_SOURCE_DIR}/../qml/fonts/files -P ${PROJECT_SOURCE_DIR}/cmake/VelmorFonts.cmake)
set_tests_properties(velmor_fonts_required_with_fonts PROPERTIES LABELS client)

# An icon name that the font lacks stops the cutting of the icon fonts with its place.
add_test(NAME velmor_icon_fonts_refuse_a_missing_icon
  COMMAND ${VELMOR_FONT_PYTHON} ${PROJECT_SOURCE_DIR}/apps/client/qml/fonts/subset_icons.py
    --sources ${CMAKE_CURRENT_SOURCE_DIR}/ui/icon_fixture
    --font ${PROJECT_SOURCE_DIR}/apps/client/qml/fonts/files/MaterialSymbolsRounded.ttf ${CMAKE_CURRENT_BINARY_DIR}/icon-fixture/icons.ttf
    --names ${CMAKE_CURRENT_BINARY_DIR}/icon-fixture/names.txt)
set_tests_properties(velmor_icon_fonts_refuse_a_missing_icon PROPERTIES LABELS client WILL_FAIL FALSE
  PASS_REGULAR_EXPRESSION "^[^\n]*Misspelled.qml:10: error: \"push_pni\" is not an icon of Material Symbols Rounded\n$")
