# RunConsumerTest.cmake - builds and runs the consumer project against the library, as a user would.
#
#   cmake -DMODE=install|subdirectory -DDICTIONARY_SOURCE_DIR=<repo> -DDICTIONARY_BUILD_DIR=<build>
#         -DCONSUMER_SOURCE_DIR=<repo>/tests/consumer -DWORK_DIR=<scratch directory>
#         -DGENERATOR=<generator> -DCXX_COMPILER=<compiler> [-DCONFIG=<build type>]
#         -P RunConsumerTest.cmake
#
# install:      `cmake --install` of the library's build tree into WORK_DIR/prefix, then the consumer
#               finds it with find_package(Dictionary CONFIG) through CMAKE_PREFIX_PATH alone; the
#               version file is probed with compatible and incompatible requests.
# subdirectory: the consumer add_subdirectory's the library's source tree.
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

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

if(MODE STREQUAL "install")
    if(NOT DEFINED DICTIONARY_BUILD_DIR)
        message(FATAL_ERROR "MODE=install needs -DDICTIONARY_BUILD_DIR=...")
    endif()
    set(prefix ${WORK_DIR}/prefix)
    run_step("install into ${prefix}"
             ${CMAKE_COMMAND} --install ${DICTIONARY_BUILD_DIR} --prefix ${prefix} --config ${CONFIG})
    foreach(file include/Dictionary/Dictionary.h include/Dictionary/ObjectPool.h
                 share/cmake/Dictionary/DictionaryConfig.cmake
                 share/cmake/Dictionary/DictionaryConfigVersion.cmake
                 share/cmake/Dictionary/DictionaryTargets.cmake)
        if(NOT EXISTS ${prefix}/${file})
            message(FATAL_ERROR "the install did not produce ${file}")
        endif()
    endforeach()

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
else()
    message(FATAL_ERROR "unknown MODE '${MODE}' (install or subdirectory)")
endif()
