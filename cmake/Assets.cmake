# Packs the built page (ui/dist) into the core library at build time. Without a built page
# the table is empty and the program still builds; building the page later re-globs it.
add_executable(orvik_pack_assets ${PROJECT_SOURCE_DIR}/tools/pack_assets.cpp)
target_include_directories(orvik_pack_assets PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(orvik_pack_assets PRIVATE PkgConfig::BROTLI)

set(ORVIK_UI_DIST ${PROJECT_SOURCE_DIR}/ui/dist)
file(GLOB_RECURSE ORVIK_UI_DIST_FILES CONFIGURE_DEPENDS ${ORVIK_UI_DIST}/*)
set(ORVIK_EMBEDDED_ASSETS ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
# The file list changes when files appear or go (even with old time stamps), so the table follows.
set(ORVIK_UI_DIST_LIST ${CMAKE_BINARY_DIR}/generated/ui_dist_files.txt)
string(REPLACE ";" "\n" ORVIK_UI_DIST_LINES "${ORVIK_UI_DIST_FILES}")
file(CONFIGURE OUTPUT ${ORVIK_UI_DIST_LIST} CONTENT "${ORVIK_UI_DIST_LINES}\n" @ONLY)
add_custom_command(
  OUTPUT ${ORVIK_EMBEDDED_ASSETS}
  COMMAND orvik_pack_assets ${ORVIK_UI_DIST} ${ORVIK_EMBEDDED_ASSETS}
  DEPENDS orvik_pack_assets ${ORVIK_UI_DIST_LIST} ${ORVIK_UI_DIST_FILES}
  COMMENT "Packing the page into the executable"
  VERBATIM)
target_sources(orvik_core PRIVATE ${ORVIK_EMBEDDED_ASSETS})
# orvik_core is defined in src/, so the rule is driven by a target of this directory.
add_custom_target(orvik_page_assets DEPENDS ${ORVIK_EMBEDDED_ASSETS})
add_dependencies(orvik_core orvik_page_assets)
