# The code a session runs, laid out together.
#
# A page of the program's code becomes resident when anything on it runs,
# and the kernel maps the 64 KiB around it with it. The functions a
# session runs are a tenth of the program, but spread through it they
# would bring in most of its code. cmake/code_order.txt lists them (one
# symbol name a line, `#` comments; `make order` writes it from the
# benchmark's own sessions), and the link puts them first, in that order,
# in an output section of their own before the rest of .text: each
# compiled with a section of its own (-ffunction-sections), a linker
# script that adds to the default one (INSERT) picks them by name.
#
# A name the build no longer has matches nothing and costs nothing: a
# stale list lays out less, it never breaks the link. Names are kept
# without the suffixes the optimiser gives local functions and their
# clones (.lto_priv.N, .constprop.N, .part.N, .isra.N), which move from
# build to build; each is matched with any such suffix.
#
# Only for GCC builds that are not Debug (the ones that are measured), and
# with SOLKAV_CODE_ORDER on (the default). valgrind does not know the
# functions in a section other than .text, so callgrind's profile of an
# ordered build names them "???": `make order` and profiling use a build
# with it off. The relocations are packed (DT_RELR) where the linker can,
# so that the loader does not read 60 KiB of them at every start.

option(SOLKAV_CODE_ORDER "lay the program's code out by cmake/code_order.txt" ON)

function(solkav_code_order target order_file)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_BUILD_TYPE STREQUAL "Debug")
    return()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${order_file})
  set(names "")
  if(EXISTS ${order_file})
    file(STRINGS ${order_file} names REGEX "^[A-Za-z_][A-Za-z0-9_.$]*$")
  endif()
  set(script ${CMAKE_BINARY_DIR}/code_order.ld)
  set(text "/* made by cmake/code_order.cmake from ${order_file} */\nSECTIONS\n{\n")
  string(APPEND text "  .text.session :\n  {\n")
  # The C library's static part (atexit and the like), which every session
  # calls and which has no section per function to be named by.
  string(APPEND text "    *libc_nonshared.a:*(.text .text.*)\n")
  foreach(name IN LISTS names)
    # A constructor or destructor is named by its complete-object symbol,
    # an alias of the base-object one whose section it shares.
    string(REGEX REPLACE "([CD])1E" "\\12E" base "${name}")
    set(patterns ".text.${name} .text.${name}.* .text.startup.${name}")
    if(NOT base STREQUAL name)
      string(APPEND patterns " .text.${base} .text.${base}.*")
    endif()
    string(APPEND text "    *(${patterns})\n")
  endforeach()
  string(APPEND text "  }\n}\nINSERT BEFORE .text;\n")
  # Written only when it changes, so that a configure does not relink.
  set(old "")
  if(EXISTS ${script})
    file(READ ${script} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${script} "${text}")
  endif()

  target_compile_options(${target} PRIVATE -ffunction-sections)
  target_link_options(${target} PRIVATE -ffunction-sections)
  if(names AND SOLKAV_CODE_ORDER)
    target_link_options(${target} PRIVATE -Wl,-T,${script})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script} ${order_file})
  endif()
  if(NOT CMAKE_VERSION VERSION_LESS 3.18)
    include(CheckLinkerFlag)
    check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" solkav_relr)
    if(solkav_relr)
      target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
    endif()
  endif()
endfunction()

# The folders' code compiled a section to each function, so that the list
# can place it.
function(solkav_code_sections)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_BUILD_TYPE STREQUAL "Debug")
    return()
  endif()
  foreach(target IN LISTS ARGN)
    get_target_property(kind ${target} TYPE)
    if(NOT kind STREQUAL "INTERFACE_LIBRARY")
      target_compile_options(${target} PRIVATE -ffunction-sections)
    endif()
  endforeach()
endfunction()
