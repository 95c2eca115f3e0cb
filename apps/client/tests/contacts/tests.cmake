# Contacts and people: the directory's pure rules; the store, picker and screens over a real SQLite
# file and the local service.
velmor_add_gtest(velmor_app_contacts_directory_tests SOURCES contacts/person_directory_test.cpp
  LIBS velmor_app velmor_test_support)

velmor_add_gtest(velmor_app_people_tests SOURCES contacts/people_service_test.cpp
  LIBS velmor_app velmor_test_support Qt6::Test)

# Screenshots of the contacts screen, a contact sheet and the add dialog (PNG files, a tool for a
# person to look at): xvfb-run -a velmor_contacts_screenshots <folder>
add_executable(velmor_contacts_screenshots contacts/contacts_screenshots.cpp)
velmor_target_defaults(velmor_contacts_screenshots)
target_link_libraries(velmor_contacts_screenshots PRIVATE velmor_app velmor_test_support Qt6::Quick)
