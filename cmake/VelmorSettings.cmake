# Build-time settings. Every class that needs one takes it as a constructor argument; the generated
# header only supplies the defaults of this build.
set(VELMOR_API_BASE "https://api.velmor.app" CACHE STRING "Service base URL (https, a host, no path)")
set(VELMOR_TLS_PINS "" CACHE STRING "Certificate pins of the service, comma-separated SHA-256 Base64")
set(VELMOR_OAUTH_CLIENT_ID "" CACHE STRING "Google OAuth client identifier of the browser sign-in")
set(VELMOR_SUPPORT_EMAIL "support@velmor.app" CACHE STRING "Support address of the service operator")
set(VELMOR_APPCAST_URL "https://velmor.app/downloads/appcast.json" CACHE STRING "Appcast document URL of the updater")
# A build folder made before the feed moved under /downloads/ follows it.
if(VELMOR_APPCAST_URL STREQUAL "https://velmor.app/appcast.json")
  set_property(CACHE VELMOR_APPCAST_URL PROPERTY VALUE "https://velmor.app/downloads/appcast.json")
endif()
set(VELMOR_UPDATE_HOSTS "velmor.app,www.velmor.app" CACHE STRING
    "Hosts the updater may fetch the feed and the installer from (every redirect hop too), comma-separated")
set(VELMOR_BUILD_NUMBER "1" CACHE STRING "Build number of this release, compared with the appcast's")

# The switches read from the environment for development and tests (VELMOR_RADIO, VELMOR_UI_TEST):
# on in development and test builds, off in a release build, which must not carry them.
# The release build types and the default are the test inspector's (VelmorTestInspector.cmake).
option(VELMOR_DEV_SWITCHES "Development switches read from the environment (VELMOR_RADIO, VELMOR_UI_TEST)"
       ${VELMOR_DEVELOPMENT_DEFAULT})
if(CMAKE_BUILD_TYPE IN_LIST VELMOR_RELEASE_BUILD_TYPES AND VELMOR_DEV_SWITCHES)
  message(FATAL_ERROR "A release build carries no development switches: configure it with -DVELMOR_DEV_SWITCHES=OFF")
endif()
if(VELMOR_DEV_SWITCHES)
  set(VELMOR_DEV_SWITCHES_VALUE true)
else()
  set(VELMOR_DEV_SWITCHES_VALUE false)
endif()

set(VELMOR_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${VELMOR_GENERATED_DIR}/velmor/build_settings.h @ONLY)
