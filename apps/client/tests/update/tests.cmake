# The updater: appcast rules, stamp, redirect walk, download, hash check and installer start, with
# the local service standing in for the download site.
velmor_add_gtest(velmor_app_update_tests GUI
  SOURCES update/updater_test.cpp
  LIBS velmor_app velmor_test_support)
