# The test inspector (host/inspector) drives the real windows in the journey tests: it belongs in
# test and development programs, never in a release one.
# The release build types, and what development and test builds carry by default (the inspector
# here, the development switches of VelmorSettings.cmake).
set(VELMOR_RELEASE_BUILD_TYPES Release MinSizeRel)
if(CMAKE_BUILD_TYPE IN_LIST VELMOR_RELEASE_BUILD_TYPES)
  set(VELMOR_DEVELOPMENT_DEFAULT OFF)
else()
  set(VELMOR_DEVELOPMENT_DEFAULT ON)
endif()
option(VELMOR_TEST_INSPECTOR "Build the test inspector into the program (test and development builds only)"
       ${VELMOR_DEVELOPMENT_DEFAULT})
if(VELMOR_TEST_INSPECTOR AND CMAKE_BUILD_TYPE IN_LIST VELMOR_RELEASE_BUILD_TYPES)
  message(FATAL_ERROR "VELMOR_TEST_INSPECTOR is for test and development builds; a ${CMAKE_BUILD_TYPE} build "
                      "must be configured with -DVELMOR_TEST_INSPECTOR=OFF")
endif()
