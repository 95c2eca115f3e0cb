# Hostile pictures made from a few bytes of their formats (no blobs in the tree), for the decoder's
# tests, the preview benchmark and the picture fuzzer's seeds.
add_library(velmor_hostile_pictures STATIC pictures/hostile_pictures.cpp pictures/hostile_pictures.h)
velmor_target_defaults(velmor_hostile_pictures)
target_include_directories(velmor_hostile_pictures PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/pictures)
target_link_libraries(velmor_hostile_pictures PUBLIC Qt6::Gui)

add_executable(velmor_write_hostile_pictures pictures/write_hostile_pictures.cpp)
velmor_target_defaults(velmor_write_hostile_pictures)
target_link_libraries(velmor_write_hostile_pictures PRIVATE velmor_hostile_pictures)

# The picture decoder over arbitrary bytes, from the hostile pictures (written next to the fuzzer
# after each build) and a few ordinary ones.
if(VELMOR_FUZZ)
  set(velmor_picture_seeds ${CMAKE_CURRENT_BINARY_DIR}/picture-seeds)
  velmor_add_fuzzer(velmor_fuzz_pictures SOURCES pictures/picture_fuzz.cpp LIBS velmor_app CORPUS ${velmor_picture_seeds})
  add_custom_command(TARGET velmor_fuzz_pictures POST_BUILD
    COMMAND $<TARGET_FILE:velmor_write_hostile_pictures> ${velmor_picture_seeds})
  add_dependencies(velmor_fuzz_pictures velmor_write_hostile_pictures)
endif()
