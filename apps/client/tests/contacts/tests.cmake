# Contacts and people: the directory's pure rules; the store, picker and screens over a real SQLite
# file and the local service.
velmor_add_gtest(velmor_app_contacts_directory_tests SOURCES contacts/person_directory_test.cpp
  LIBS velmor_app velmor_test_support)

velmor_add_gtest(velmor_app_people_tests SOURCES contacts/people_service_test.cpp
  LIBS velmor_app velmor_test_support velmor_device_test_support Qt6::Test)

# Screenshots of the contacts screen, a contact sheet and the add dialog (PNG files, a tool for a
# person to look at): xvfb-run -a velmor_contacts_screenshots <folder>
add_executable(velmor_contacts_screenshots contacts/contacts_screenshots.cpp)
velmor_target_defaults(velmor_contacts_screenshots)
target_link_libraries(velmor_contacts_screenshots PRIVATE velmor_app velmor_test_support velmor_screenshot_support Qt6::Quick)

# Qt Quick tests of what the contacts QML adds: keys, focus and layout.
find_package(Qt6 REQUIRED COMPONENTS QuickTest)
add_executable(velmor_contacts_quick_tests contacts/quick_main.cpp)
set_target_properties(velmor_contacts_quick_tests PROPERTIES AUTOMOC ON)
velmor_target_defaults(velmor_contacts_quick_tests)
target_link_libraries(velmor_contacts_quick_tests PRIVATE velmor_app velmor_test_support velmor_shell_test_support
  Qt6::QuickTest Qt6::Quick)
add_test(NAME velmor_contacts_quick_tests
  COMMAND velmor_contacts_quick_tests -input ${CMAKE_CURRENT_SOURCE_DIR}/contacts/quick)
set_tests_properties(velmor_contacts_quick_tests PROPERTIES LABELS client TIMEOUT 300
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;VELMOR_UI_TEST=true;QT_QUICK_CONTROLS_STYLE=Basic")
