# TypedTestNames.cmake - run after gtest_discover_tests has written a target's CTest file, as the
# next step of the same build: gives the cases of typed suites the names GoogleTest itself prints,
# "Suite/TypeName.Case", with the TypeName that the suite's name generator chose. CMake builds them
# as "Suite.Case<Suite/TypeName.  # TypeParam = (anonymous namespace)::...>" from the listing, whose
# parser expects numbered types, and a suite without a name generator as "Suite.Case<0>" (NO_PRETTY_
# TYPES), which becomes "Suite/0.Case". Every other name is left as it is.
#   -DCTEST_FILE=<the CTest file gtest_discover_tests wrote for the target>
cmake_policy(VERSION 3.16)
if(NOT EXISTS "${CTEST_FILE}")
    return()
endif()
file(READ "${CTEST_FILE}" _content)
string(REGEX REPLACE
    "([A-Za-z0-9_]+)\\.([A-Za-z0-9_]+)<[A-Za-z0-9_]+/([A-Za-z0-9_]+)\\.  # TypeParam = [^]]*>\\]"
    "\\1/\\3.\\2]" _renamed "${_content}")
string(REGEX REPLACE "([A-Za-z0-9_]+)\\.([A-Za-z0-9_]+)<([0-9]+)>\\]" "\\1/\\3.\\2]" _renamed
    "${_renamed}")
if(NOT _renamed STREQUAL _content)
    file(WRITE "${CTEST_FILE}" "${_renamed}")
endif()
