# The version is the one of the newest entry of debian/changelog, so that a
# release is made in one place; the programs get it as SOLKAV_VERSION.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../debian/changelog solkav_changelog_top LIMIT_COUNT 1)
if(NOT solkav_changelog_top MATCHES "^solkav \\(([^)]+)\\)")
  message(FATAL_ERROR "debian/changelog: the first line names no version of solkav")
endif()
set(SOLKAV_VERSION ${CMAKE_MATCH_1})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/../debian/changelog)
add_compile_definitions(SOLKAV_VERSION="${SOLKAV_VERSION}")
