# Installation: the two programs, their manual pages, the README and the
# licence, an example port file and the harnesses' scripts for a held line,
# in the conventional places under the prefix (DESTDIR honoured). The
# examples go with the documents, not to /etc/comdrv/ports, where the port
# file would be the table of every user without a file of their own.
include(GNUInstallDirs)

install(TARGETS solkav RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET comdrv)
  install(TARGETS comdrv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES man/solkav.1 man/comdrv.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/solkav)
install(FILES examples/ports examples/README.md examples/yocto-serialcontrol.conf
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/solkav/examples)
# The harnesses' scripts keep their mode, to be run where they are (or
# copied into PATH).
install(PROGRAMS examples/twister-device-serial-pty examples/lava-connect examples/microcom
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/solkav/examples)
# bash completion, where bash-completion looks for it under the prefix
# (/usr/share, and /usr/local/share through XDG_DATA_DIRS).
install(FILES completion/solkav completion/comdrv
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
