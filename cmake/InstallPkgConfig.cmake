# InstallPkgConfig.cmake - run by `cmake --install`: writes dictionary.pc for the prefix being
# installed to and installs it.
#
# Input (set by the install rule in the top-level CMakeLists.txt):
#   DICTIONARY_PC_TEMPLATE     cmake/dictionary.pc.in
#   DICTIONARY_PC_WORK         a build-tree directory under which each install writes its file
#   DICTIONARY_PC_INCLUDEDIR   the include directory, relative to the prefix or absolute
#   DICTIONARY_PC_DESTINATION  the pkgconfig directory, relative to the prefix or absolute
#   DICTIONARY_PC_VERSION, DICTIONARY_PC_DESCRIPTION
# CMAKE_INSTALL_PREFIX is the prefix of this install (--prefix included); DESTDIR is honoured by
# file(INSTALL) and does not appear in the file.
#
# Several installs of one build tree may run at the same moment (into different prefixes, say). Each
# one therefore writes its file in a directory of its own, named after its prefix and a random tag,
# writes it in one step (no shared temporary file), installs it and removes the directory: no
# install can read or replace another's file.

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

string(SHA256 prefixTag "${CMAKE_INSTALL_PREFIX}")
string(SUBSTRING "${prefixTag}" 0 16 prefixTag)
string(RANDOM LENGTH 16 installTag)
set(workDirectory "${DICTIONARY_PC_WORK}/install-${prefixTag}-${installTag}")
file(READ "${DICTIONARY_PC_TEMPLATE}" content)
string(CONFIGURE "${content}" content @ONLY)
file(WRITE "${workDirectory}/dictionary.pc" "${content}")
file(INSTALL DESTINATION "${destination}" TYPE FILE FILES "${workDirectory}/dictionary.pc")
file(REMOVE_RECURSE "${workDirectory}")
