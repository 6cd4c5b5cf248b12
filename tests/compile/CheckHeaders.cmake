# CheckHeaders.cmake - run by CTest: every public header compiles alone with the other supported
# compiler (the build itself checks the configured one), and the headers' own includes form no
# cycle.
#   -DHEADER_DIR=<src> -DSOURCE_DIR=<one .cpp per header, including it alone> -DHEADERS=<a.h;...>
#   [-DOTHER_COMPILER=<path>]
cmake_policy(VERSION 3.16)

# The include graph: each header's "..." includes that name another header of the library.
set(_failed FALSE)
foreach(header IN LISTS HEADERS)
    file(STRINGS ${HEADER_DIR}/${header} _lines REGEX "^#include \"[^\"]+\"")
    set(_edges_${header})
    foreach(line IN LISTS _lines)
        string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" _target "${line}")
        if(NOT EXISTS ${HEADER_DIR}/${_target})
            message(SEND_ERROR "${header} includes \"${_target}\", which is not a header of the library")
            set(_failed TRUE)
        endif()
        list(APPEND _edges_${header} ${_target})
    endforeach()
endforeach()

# Depth-first search from every header; a header met again on the current path closes a cycle.
function(_visit header path)
    if(header IN_LIST path)
        message(SEND_ERROR "include cycle: ${path};${header}")
        set(_cycle TRUE PARENT_SCOPE)
        return()
    endif()
    list(APPEND path ${header})
    foreach(next IN LISTS _edges_${header})
        _visit(${next} "${path}")
        if(_cycle)
            set(_cycle TRUE PARENT_SCOPE)
            return()
        endif()
    endforeach()
endfunction()
foreach(header IN LISTS HEADERS)
    set(_cycle FALSE)
    _visit(${header} "")
    if(_cycle)
        set(_failed TRUE)
    endif()
endforeach()

if(OTHER_COMPILER)
    foreach(header IN LISTS HEADERS)
        get_filename_component(_name ${header} NAME_WE)
        execute_process(
            COMMAND ${OTHER_COMPILER} -std=c++17 -Wall -Wextra -Wpedantic -Werror -fsyntax-only
                    -I${HEADER_DIR} ${SOURCE_DIR}/${_name}.cpp
            RESULT_VARIABLE _status OUTPUT_VARIABLE _output ERROR_VARIABLE _output)
        if(NOT _status EQUAL 0)
            message(SEND_ERROR "${header} does not compile alone with ${OTHER_COMPILER}:\n${_output}")
            set(_failed TRUE)
        endif()
    endforeach()
else()
    message(STATUS "no other compiler configured: only the include graph was checked")
endif()

if(_failed)
    message(FATAL_ERROR "header check failed")
endif()
message(STATUS "${HEADERS}: each compiles alone, no include cycle")
