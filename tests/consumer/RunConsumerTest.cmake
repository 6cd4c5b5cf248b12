# RunConsumerTest.cmake - builds and runs the consumer project against the library, as a user would.
#
#   cmake -DMODE=install|subdirectory|nogtest|pkgconfig -DDICTIONARY_SOURCE_DIR=<repo>
#         -DDICTIONARY_BUILD_DIR=<build> -DCONSUMER_SOURCE_DIR=<repo>/tests/consumer
#         -DWORK_DIR=<scratch directory> -DGENERATOR=<generator> -DCXX_COMPILER=<compiler>
#         [-DCONFIG=<build type>] -P RunConsumerTest.cmake
#
# install:      `cmake --install` of the library's build tree into WORK_DIR/prefix, then the consumer
#               finds it with find_package(Dictionary CONFIG) through CMAKE_PREFIX_PATH alone; the
#               version file is probed with compatible and incompatible requests.
# subdirectory: the consumer add_subdirectory's the library's source tree.
# nogtest:      the library's source tree configured afresh as on a machine without GoogleTest
#               (CMAKE_DISABLE_FIND_PACKAGE_GTest): the default configure must succeed, say in one
#               line that the tests are skipped and build no test, the Benchmark must build, and the
#               install must serve the consumer; an explicit DICTIONARY_BUILD_TESTS=ON must fail.
# pkgconfig:    `cmake --install` into WORK_DIR/prefix, then the consumer's main.cpp is compiled by
#               hand with `pkg-config --cflags dictionary` (PKG_CONFIG_PATH at the scratch prefix)
#               and run. Skipped, with a message saying so, where pkg-config is not installed.
# WORK_DIR is wiped first, so every run starts from nothing.
cmake_minimum_required(VERSION 3.20)

foreach(variable MODE DICTIONARY_SOURCE_DIR CONSUMER_SOURCE_DIR WORK_DIR GENERATOR CXX_COMPILER)
    if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
        message(FATAL_ERROR "RunConsumerTest.cmake needs -D${variable}=...")
    endif()
endforeach()
if(NOT DEFINED CONFIG OR CONFIG STREQUAL "")
    set(CONFIG Release)
endif()

# Runs a command; stops the test with its output when it fails.
function(run_step description)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${description} failed (${result}):\n${output}")
    endif()
    message(STATUS "${description}: ok")
endfunction()

# Configures the consumer project in `buildDir` with the extra cache arguments that follow.
function(configure_consumer description buildDir)
    run_step("${description}" ${CMAKE_COMMAND} -S ${CONSUMER_SOURCE_DIR} -B ${buildDir} -G ${GENERATOR}
             -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=${CONFIG}
             -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
             ${ARGN})
endfunction()

# Builds the consumer in `buildDir` and runs it; its exit status is the verdict.
function(build_and_run_consumer buildDir)
    run_step("build the consumer" ${CMAKE_COMMAND} --build ${buildDir} --config ${CONFIG})
    set(program ${buildDir}/consumer)
    if(EXISTS ${buildDir}/${CONFIG}/consumer)
        set(program ${buildDir}/${CONFIG}/consumer) # multi-configuration generators
    endif()
    run_step("run the consumer" ${program})
endfunction()

# Installs the library's build tree `buildDir` into `prefix` and checks that every file is there.
function(install_library buildDir prefix)
    run_step("install into ${prefix}"
             ${CMAKE_COMMAND} --install ${buildDir} --prefix ${prefix} --config ${CONFIG})
    foreach(file include/Dictionary/Dictionary.h include/Dictionary/ObjectPool.h
                 include/Dictionary/KeyedComparer.h
                 share/cmake/Dictionary/DictionaryConfig.cmake
                 share/cmake/Dictionary/DictionaryConfigVersion.cmake
                 share/cmake/Dictionary/DictionaryTargets.cmake
                 share/pkgconfig/dictionary.pc)
        if(NOT EXISTS ${prefix}/${file})
            message(FATAL_ERROR "the install did not produce ${file}")
        endif()
    endforeach()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

if(MODE MATCHES "^(install|pkgconfig)$" AND (NOT DEFINED DICTIONARY_BUILD_DIR OR DICTIONARY_BUILD_DIR STREQUAL ""))
    message(FATAL_ERROR "MODE=${MODE} needs -DDICTIONARY_BUILD_DIR=...")
endif()

if(MODE STREQUAL "install")
    set(prefix ${WORK_DIR}/prefix)
    install_library(${DICTIONARY_BUILD_DIR} ${prefix})

    configure_consumer("configure the consumer with find_package" ${WORK_DIR}/build
                       -DCMAKE_PREFIX_PATH=${prefix} -DCONSUMER_EXPECTED_PREFIX=${prefix})
    build_and_run_consumer(${WORK_DIR}/build)

    # SameMajorVersion: any 1.x up to the installed 1.0.0 is accepted, other majors and newer
    # minors are not.
    foreach(pair "1=TRUE" "1.0=TRUE" "1.0.0=TRUE" "0.9=FALSE" "1.1=FALSE" "2.0=FALSE")
        string(REPLACE "=" ";" pair "${pair}")
        list(GET pair 0 version)
        list(GET pair 1 expected)
        set(probeDir ${WORK_DIR}/probe-${version})
        configure_consumer("probe find_package(Dictionary ${version})" ${probeDir}
                           -DCMAKE_PREFIX_PATH=${prefix} -DCONSUMER_PROBE_VERSION=${version})
        file(READ ${probeDir}/probe-result.txt found)
        if(found)
            set(found TRUE)
        else()
            set(found FALSE)
        endif()
        if(NOT found STREQUAL expected)
            message(FATAL_ERROR "find_package(Dictionary ${version}) found=${found}, expected ${expected}")
        endif()
    endforeach()
elseif(MODE STREQUAL "subdirectory")
    configure_consumer("configure the consumer with add_subdirectory" ${WORK_DIR}/build
                       -DCONSUMER_DICTIONARY_SOURCE_DIR=${DICTIONARY_SOURCE_DIR})
    build_and_run_consumer(${WORK_DIR}/build)
elseif(MODE STREQUAL "nogtest")
    set(hideGTest -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)
    set(libraryArguments -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
                         -DCMAKE_BUILD_TYPE=${CONFIG} ${hideGTest})

    # Each case: the DICTIONARY_BUILD_TESTS argument (none: the default), whether the configure must
    # succeed, and whether it must say that the tests are skipped.
    set(skipMessage "GoogleTest not found: the test suite is skipped")
    foreach(case "default|ok|message" "OFF|ok|silent" "AUTO|ok|message" "ON|fails|-")
        string(REPLACE "|" ";" case "${case}")
        list(GET case 0 testsOption)
        list(GET case 1 outcome)
        list(GET case 2 expectMessage)
        set(buildDir ${WORK_DIR}/library-${testsOption})
        set(arguments ${libraryArguments})
        if(NOT testsOption STREQUAL "default")
            list(APPEND arguments -DDICTIONARY_BUILD_TESTS=${testsOption})
        endif()
        execute_process(COMMAND ${CMAKE_COMMAND} -S ${DICTIONARY_SOURCE_DIR} -B ${buildDir} ${arguments}
                        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
        if(outcome STREQUAL "fails")
            if(result EQUAL 0)
                message(FATAL_ERROR "DICTIONARY_BUILD_TESTS=${testsOption} without GoogleTest "
                                    "configured, but GoogleTest must be required:\n${output}")
            endif()
            if(NOT output MATCHES "GTest")
                message(FATAL_ERROR "DICTIONARY_BUILD_TESTS=${testsOption}: the failure does not "
                                    "name GoogleTest:\n${output}")
            endif()
            message(STATUS "configure with DICTIONARY_BUILD_TESTS=${testsOption} and no GoogleTest fails: ok")
            continue()
        endif()
        if(NOT result EQUAL 0)
            message(FATAL_ERROR "configure without GoogleTest (${testsOption}) failed (${result}):\n${output}")
        endif()
        string(FIND "${output}" "${skipMessage}" position)
        if(expectMessage STREQUAL "message" AND position EQUAL -1)
            message(FATAL_ERROR "configure without GoogleTest (${testsOption}) does not say "
                                "'${skipMessage}':\n${output}")
        elseif(expectMessage STREQUAL "silent" AND NOT position EQUAL -1)
            message(FATAL_ERROR "configure with the tests OFF still reports GoogleTest:\n${output}")
        endif()
        if(EXISTS ${buildDir}/tests)
            message(FATAL_ERROR "configure without GoogleTest (${testsOption}) set up the test suite")
        endif()
        message(STATUS "configure without GoogleTest (${testsOption}): ok")
    endforeach()

    set(buildDir ${WORK_DIR}/library-default)
    run_step("build the Benchmark without GoogleTest"
             ${CMAKE_COMMAND} --build ${buildDir} --config ${CONFIG} --target Benchmark)
    set(prefix ${WORK_DIR}/prefix)
    install_library(${buildDir} ${prefix})
    configure_consumer("configure the consumer with find_package" ${WORK_DIR}/build
                       -DCMAKE_PREFIX_PATH=${prefix} -DCONSUMER_EXPECTED_PREFIX=${prefix})
    build_and_run_consumer(${WORK_DIR}/build)
elseif(MODE STREQUAL "pkgconfig")
    find_program(PKG_CONFIG_EXECUTABLE NAMES pkg-config pkgconf)
    if(NOT PKG_CONFIG_EXECUTABLE)
        # Matched by the test's SKIP_REGULAR_EXPRESSION: CTest reports the test as skipped.
        message("PackageConsumerTest skipped: pkg-config is not installed (Debian: pkg-config)")
        return()
    endif()
    set(prefix ${WORK_DIR}/prefix)
    install_library(${DICTIONARY_BUILD_DIR} ${prefix})

    # Only the scratch prefix is searched, so no other dictionary.pc on the machine can answer.
    set(pkgConfig ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/share/pkgconfig
                  PKG_CONFIG_LIBDIR=${prefix}/share/pkgconfig ${PKG_CONFIG_EXECUTABLE})
    execute_process(COMMAND ${pkgConfig} --cflags dictionary RESULT_VARIABLE result
                    OUTPUT_VARIABLE cflags ERROR_VARIABLE errors OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "pkg-config --cflags dictionary failed (${result}): ${errors}")
    endif()
    separate_arguments(cflagList UNIX_COMMAND "${cflags}")
    foreach(expected -I${prefix}/include/Dictionary -I${prefix}/include)
        if(NOT expected IN_LIST cflagList)
            message(FATAL_ERROR "pkg-config --cflags dictionary gives '${cflags}', without ${expected}")
        endif()
    endforeach()
    execute_process(COMMAND ${pkgConfig} --modversion dictionary
                    OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT version STREQUAL "1.0.0")
        message(FATAL_ERROR "pkg-config --modversion dictionary gives '${version}'")
    endif()
    message(STATUS "pkg-config --cflags dictionary: ${cflags}")

    set(program ${WORK_DIR}/consumer)
    run_step("compile the consumer with the pkg-config flags"
             ${CXX_COMPILER} -std=c++17 ${cflagList} -Wall -Wextra -Wpedantic -Werror
             ${CONSUMER_SOURCE_DIR}/main.cpp -o ${program})
    run_step("run the consumer" ${program})
else()
    message(FATAL_ERROR "unknown MODE '${MODE}' (install, subdirectory, nogtest or pkgconfig)")
endif()
