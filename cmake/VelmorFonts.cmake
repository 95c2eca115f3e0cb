# The fonts the application bundles (scripts/setup.d/fonts.sh fetches them). A build without them
# would show icon names as words and fall back to the platform's fonts, so configuring stops.
# Also a script for its test: cmake -DVELMOR_FONT_DIR=<folder> -P VelmorFonts.cmake
set(VELMOR_REQUIRED_FONTS
  Outfit-400Regular.ttf Outfit-500Medium.ttf Outfit-600SemiBold.ttf Outfit-700Bold.ttf
  SourceSans3-400Regular.ttf SourceSans3-500Medium.ttf SourceSans3-600SemiBold.ttf SourceSans3-700Bold.ttf
  MaterialSymbolsRounded.ttf MaterialSymbolsRoundedFilled.ttf NotoColorEmoji.ttf)

function(velmor_require_fonts dir)
  foreach(font IN LISTS VELMOR_REQUIRED_FONTS)
    if(NOT EXISTS "${dir}/${font}")
      message(FATAL_ERROR "The bundled fonts are missing (no ${font} in ${dir}): run `bash scripts/setup`, which fetches them.")
    endif()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED VELMOR_FONT_DIR)
  velmor_require_fonts("${VELMOR_FONT_DIR}")
endif()
