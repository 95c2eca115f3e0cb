# Contacts and people: the directory's pure rules; the store, picker and screens over a real SQLite
# file and the local service.
velmor_add_gtest(velmor_app_contacts_directory_tests SOURCES contacts/person_directory_test.cpp
  LIBS velmor_app velmor_test_support)

velmor_add_gtest(velmor_app_people_tests SOURCES contacts/people_service_test.cpp
  LIBS velmor_app velmor_test_support Qt6::Test)
