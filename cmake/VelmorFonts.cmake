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

# The two icon faces cut to the icons that the sources name (qml/fonts/subset_icons.py, with the
# system's fontTools that setup installs). A name the font lacks stops the build at its place. Writes
# the faces and the list of names kept into `out_dir`; sets <out_var> to the two faces.
function(velmor_icon_fonts font_dir out_dir out_var)
  find_program(VELMOR_FONT_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT VELMOR_FONT_PYTHON)
    message(FATAL_ERROR "No /usr/bin/python3 to cut the icon fonts: run `bash scripts/setup`.")
  endif()
  execute_process(COMMAND ${VELMOR_FONT_PYTHON} -c "import fontTools.subset" RESULT_VARIABLE no_fonttools
                  OUTPUT_QUIET ERROR_QUIET)
  if(no_fonttools)
    message(FATAL_ERROR "fontTools is missing for ${VELMOR_FONT_PYTHON}: run `bash scripts/setup`.")
  endif()
  set(client ${PROJECT_SOURCE_DIR}/apps/client)
  file(GLOB_RECURSE scanned CONFIGURE_DEPENDS ${client}/qml/*.qml ${client}/src/*.cpp ${client}/src/*.h)
  list(FILTER scanned EXCLUDE REGEX "/node_modules/")
  set(faces ${out_dir}/MaterialSymbolsRounded.ttf ${out_dir}/MaterialSymbolsRoundedFilled.ttf)
  add_custom_command(
    OUTPUT ${faces} ${out_dir}/icon-names.txt
    COMMAND ${VELMOR_FONT_PYTHON} ${client}/qml/fonts/subset_icons.py
      --sources ${client}/qml ${client}/src
      --font ${font_dir}/MaterialSymbolsRounded.ttf ${out_dir}/MaterialSymbolsRounded.ttf
      --font ${font_dir}/MaterialSymbolsRoundedFilled.ttf ${out_dir}/MaterialSymbolsRoundedFilled.ttf
      --names ${out_dir}/icon-names.txt
    DEPENDS ${client}/qml/fonts/subset_icons.py ${font_dir}/MaterialSymbolsRounded.ttf
      ${font_dir}/MaterialSymbolsRoundedFilled.ttf ${scanned}
    COMMENT "Cutting the icon fonts to the icons the sources name"
    VERBATIM)
  set(${out_var} ${faces} PARENT_SCOPE)
endfunction()
