# InstallPkgConfig.cmake - run by `cmake --install`: writes dictionary.pc for the prefix being
# installed to and installs it.
#
# Input (set by the install rule in the top-level CMakeLists.txt):
#   DICTIONARY_PC_TEMPLATE     cmake/dictionary.pc.in
#   DICTIONARY_PC_WORK         a build-tree directory for the written file
#   DICTIONARY_PC_INCLUDEDIR   the include directory, relative to the prefix or absolute
#   DICTIONARY_PC_DESTINATION  the pkgconfig directory, relative to the prefix or absolute
#   DICTIONARY_PC_VERSION, DICTIONARY_PC_DESCRIPTION
# CMAKE_INSTALL_PREFIX is the prefix of this install (--prefix included); DESTDIR is honoured by
# file(INSTALL) and does not appear in the file.

set(DICTIONARY_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
if(IS_ABSOLUTE "${DICTIONARY_PC_INCLUDEDIR}")
    set(DICTIONARY_PC_INCLUDE_PATH "${DICTIONARY_PC_INCLUDEDIR}")
else()
    set(DICTIONARY_PC_INCLUDE_PATH "\${prefix}/${DICTIONARY_PC_INCLUDEDIR}")
endif()
if(IS_ABSOLUTE "${DICTIONARY_PC_DESTINATION}")
    set(destination "${DICTIONARY_PC_DESTINATION}")
else()
    set(destination "${CMAKE_INSTALL_PREFIX}/${DICTIONARY_PC_DESTINATION}")
endif()

configure_file("${DICTIONARY_PC_TEMPLATE}" "${DICTIONARY_PC_WORK}/dictionary.pc" @ONLY)
file(INSTALL DESTINATION "${destination}" TYPE FILE FILES "${DICTIONARY_PC_WORK}/dictionary.pc")
