# CheckRacePrograms.cmake - the race programs as their users run them: help, bad command lines,
# unusable output paths, writes that fail, and interrupts. Driven by ctest:
#
#   cmake -DKIND=peer|concurrent -DPROGRAM=<binary> -DOUT=<scratch dir> -DREQUIRE_CHART=ON|OFF
#         [-DINTERRUPT_CHECK=<InterruptCheck>] -DMODE=command_line|output_paths|write_failures|interrupt
#         -P CheckRacePrograms.cmake
#
# Every case runs a tiny race (a thousand keys, one container), so the whole file takes seconds.
# The cases that need a chart drawn run only where a python3 with matplotlib was found.

if(KIND STREQUAL "peer")
    set(quick --items 2000 --seed 3 --containers dictionary --repeat 1)
    set(program_name PeerBenchmark)
elseif(KIND STREQUAL "concurrent")
    set(quick --keys 1000 --runs 1 --threads 1 --containers concurrent_dictionary)
    set(program_name ConcurrentBenchmark)
else()
    message(FATAL_ERROR "unknown KIND '${KIND}'")
endif()
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")

# Fails unless `directory` holds no staging directory of an unfinished run.
function(expect_no_staging directory what)
    file(GLOB_RECURSE staged LIST_DIRECTORIES true "${directory}/*")
    list(FILTER staged INCLUDE REGEX "/\\.[^/]*\\.partial(/|$)")
    if(staged)
        message(SEND_ERROR "${what}: a staging directory was left: ${staged}")
    endif()
endfunction()

# Runs the program with `arguments` (a list); sets rc, out and err in the caller. A program that
# wrongly accepts its command line runs a tiny race, not the default one: a failing case fails fast.
macro(run_program)
    execute_process(COMMAND "${PROGRAM}" ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                    TIMEOUT 120)
endmacro()

if(MODE STREQUAL "command_line")
    # --help: defaults, units, the exit statuses and what an interrupt does.
    run_program(--help)
    set(expected "Exit status: 0" "1 when" "2 for a bad command line" "SIGINT or SIGTERM" "--out DIR"
                 "--require-chart" "stderr" "stdout")
    if(KIND STREQUAL "concurrent")
        list(APPEND expected "default 8000000" "default 1,2,4,8,15,30" "default 3" "concurrent-results"
                             "default 1)" "--shards K" "power of two" "Mops/s" "MiB")
    else()
        list(APPEND expected "default 20000000" "peer-results" "default 1800" "seconds")
    endif()
    if(NOT rc EQUAL 0)
        message(SEND_ERROR "--help: exit status '${rc}'")
    endif()
    foreach(text IN LISTS expected)
        string(FIND "${out}" "${text}" at)
        if(at LESS 0)
            message(SEND_ERROR "--help does not say '${text}':\n${out}")
        endif()
    endforeach()

    # Bad command lines: status 2, a message, and nothing created. The shard count is the
    # dictionary's: 0 for its default or a power of two.
    if(KIND STREQUAL "concurrent")
        set(cases
            "--bogus"
            "--keys|0" "--keys|999" "--keys|4294967297" "--keys|12x" "--keys"
            "--runs|0" "--runs|101" "--runs|-1"
            "--seed|-1" "--seed|18446744073709551616"
            "--shards|3" "--shards|6" "--shards|-2" "--shards|1048577" "--shards|2097152" "--shards|0x10"
            "--threads|0" "--threads|1,x" "--threads|1,,2" "--threads|1," "--threads|2,2" "--threads|1025"
            "--containers|no_such_map" "--containers|concurrent_dictionary," "--containers|libcuckoo,libcuckoo"
            # plain_dictionary races at one thread only
            "--containers|plain_dictionary|--threads|2,4"
            # more threads than keys
            "--keys|1000|--threads|1024"
            "--out|"
            # the internal child flag counts only as the first argument
            "--child|concurrent_dictionary")
        foreach(case IN LISTS cases)
            string(REPLACE "|" ";" arguments "${case}")
            run_program(${quick} --out "${OUT}/refused" ${arguments})
            if(NOT rc EQUAL 2)
                message(SEND_ERROR "'${case}': exit status '${rc}' instead of 2")
            endif()
            if(NOT err MATCHES "^${program_name}: .*--help")
                message(SEND_ERROR "'${case}': no message with a hint at --help on stderr: '${err}'")
            endif()
            if(EXISTS "${OUT}/refused")
                message(SEND_ERROR "'${case}': created ${OUT}/refused although the command line was refused")
                file(REMOVE_RECURSE "${OUT}/refused")
            endif()
        endforeach()
        # The child's own command line is checked as strictly: status 2, for the argument itself.
        foreach(case "--shards|3" "--threads|0" "--keys|10" "--child|plain_dictionary|--threads|2"
                     "--child|no_such_map")
            set(arguments --child concurrent_dictionary --threads 1 --keys 1000 --seed 1 --shards 0 --result-fd 3)
            string(REPLACE "|" ";" change "${case}")
            list(LENGTH change count)
            math(EXPR last "${count} - 1")
            foreach(index RANGE 0 ${last} 2)
                math(EXPR value_index "${index} + 1")
                list(GET change ${index} option)
                list(GET change ${value_index} value)
                list(FIND arguments "${option}" at)
                math(EXPR at "${at} + 1")
                list(REMOVE_AT arguments ${at})
                list(INSERT arguments ${at} "${value}")
            endforeach()
            run_program(${arguments})
            if(NOT rc EQUAL 2 OR err MATCHES "result pipe")
                message(SEND_ERROR "child '${case}': exit status '${rc}' instead of 2: ${err}")
            endif()
        endforeach()
    endif()

elseif(MODE STREQUAL "output_paths")
    # An output path that cannot hold the results is refused before the race starts: status 1, a
    # message naming the path, no table on stdout, no progress line, nothing staged.
    file(WRITE "${OUT}/file" "not a directory\n")
    file(MAKE_DIRECTORY "${OUT}/csv-taken/results.csv" "${OUT}/chart-taken/chart.png"
                        "${OUT}/json-taken/results.json")
    set(cases
        "/proc/nope|cannot create /proc/nope: "
        "${OUT}/file|cannot use ${OUT}/file as the output directory: it is not a directory"
        "${OUT}/file/sub|cannot create ${OUT}/file/sub: Not a directory"
        "${OUT}/csv-taken|cannot write ${OUT}/csv-taken/results.csv: it is a directory"
        "${OUT}/json-taken|cannot write ${OUT}/json-taken/results.json: it is a directory"
        "${OUT}/chart-taken|cannot write ${OUT}/chart-taken/chart.png: it is a directory")
    foreach(case IN LISTS cases)
        string(REPLACE "|" ";" fields "${case}")
        list(GET fields 0 path)
        list(GET fields 1 message)
        run_program(${quick} --out "${path}")
        if(NOT rc EQUAL 1)
            message(SEND_ERROR "--out ${path}: exit status '${rc}' instead of 1")
        endif()
        string(FIND "${err}" "${program_name}: ${message}" at)
        if(at LESS 0)
            message(SEND_ERROR "--out ${path}: stderr does not say '${message}':\n${err}")
        endif()
        if(NOT out STREQUAL "" OR err MATCHES "\\[ *1/")
            message(SEND_ERROR "--out ${path}: the race ran although its output path was refused:\n${out}${err}")
        endif()
        expect_no_staging("${OUT}" "--out ${path}")
    endforeach()
    file(GLOB written "${OUT}/*-taken/*.*")
    list(LENGTH written count)
    if(NOT count EQUAL 3)
        message(SEND_ERROR "the refused directories hold more than the names that were in the way: ${written}")
    endif()

elseif(MODE STREQUAL "write_failures")
    # Real write failures at the end of a race: a file size limit (SIGXFSZ ignored, so a write
    # past it fails with EFBIG as on a full disk), and a standard output that cannot be written.
    # Each is reported as what it is, never as a failed container; the exit status is 1; no
    # partial file and no staging directory is left.
    # (Newlines, not semicolons, between the shell's commands: a semicolon would split the list.)
    set(limited bash -c "trap '' XFSZ\nulimit -f \"$1\"\nshift\nexec \"$@\"" limit)

    # Nothing fits: neither the CSV nor the JSON is written, and the chart is not attempted.
    execute_process(COMMAND ${limited} 0 "${PROGRAM}" ${quick} --out "${OUT}/none"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
    if(NOT rc EQUAL 1)
        message(SEND_ERROR "no space: exit status '${rc}' instead of 1")
    endif()
    foreach(text "cannot write ${OUT}/none/results.csv: File too large"
                 "cannot write ${OUT}/none/results.json: File too large"
                 "every container passed every check"
                 "not written: ${OUT}/none/results.csv, ${OUT}/none/results.json")
        string(FIND "${err}" "${text}" at)
        if(at LESS 0)
            message(SEND_ERROR "no space: stderr does not say '${text}':\n${err}")
        endif()
    endforeach()
    if(err MATCHES "failed a check|not every container")
        message(SEND_ERROR "no space: a write failure reported as a failed container:\n${err}")
    endif()
    file(GLOB left "${OUT}/none/*")
    if(left)
        message(SEND_ERROR "no space: files left: ${left}")
    endif()
    expect_no_staging("${OUT}/none" "no space")

    # The results fit (a few KiB), the chart does not (tens of KiB): CSV and JSON complete, no chart,
    # one line saying why.
    if(REQUIRE_CHART)
        execute_process(COMMAND ${limited} 24 "${PROGRAM}" ${quick} --out "${OUT}/small" --require-chart
                        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
        if(NOT rc EQUAL 1)
            message(SEND_ERROR "no space for the chart: exit status '${rc}' instead of 1")
        endif()
        if(NOT err MATCHES "${program_name}: ${OUT}/small/chart.png not drawn: [^\n]*File too large\n")
            message(SEND_ERROR "no space for the chart: no one-line reason on stderr:\n${err}")
        endif()
        if(err MATCHES "Traceback|File \"")
            message(SEND_ERROR "no space for the chart: a python traceback on stderr:\n${err}")
        endif()
        if(EXISTS "${OUT}/small/chart.png")
            message(SEND_ERROR "no space for the chart: a partial chart.png was left")
        endif()
        file(READ "${OUT}/small/results.json" json)
        string(JSON rows ERROR_VARIABLE json_error LENGTH "${json}" rows)
        if(json_error OR NOT EXISTS "${OUT}/small/results.csv")
            message(SEND_ERROR "no space for the chart: the results are not complete: ${json_error}")
        endif()
        expect_no_staging("${OUT}/small" "no space for the chart")
    endif()

    # The tables cannot be written to stdout: the results are, and the status says the tables were not.
    execute_process(COMMAND "${PROGRAM}" ${quick} --out "${OUT}/full-stdout" OUTPUT_FILE /dev/full
                    RESULT_VARIABLE rc ERROR_VARIABLE err TIMEOUT 120)
    if(NOT rc EQUAL 1 OR NOT err MATCHES "cannot write the tables to standard output")
        message(SEND_ERROR "stdout on /dev/full: exit status '${rc}':\n${err}")
    endif()
    if(NOT EXISTS "${OUT}/full-stdout/results.csv" OR NOT EXISTS "${OUT}/full-stdout/results.json")
        message(SEND_ERROR "stdout on /dev/full: the results were not written")
    endif()

elseif(MODE STREQUAL "interrupt")
    # A real SIGINT or SIGTERM to the real parent while a child runs (InterruptCheck says what it
    # checks): every child ends with the parent, and no file is left, not even a complete CSV whose
    # chart was still being drawn.
    if(KIND STREQUAL "peer")
        # The child hangs at its first phase, so it is surely running when the signal comes.
        set(running --items 1000 --seed 1 --containers dictionary --fault dictionary:seq_add:hang --timeout 120)
    else()
        # About five seconds of work for this child (one thread, the slowest inserts): a child left
        # running would outlive the parent by more than InterruptCheck's grace of three seconds.
        set(running --keys 8000000 --runs 1 --threads 1 --containers sharded_unordered_map)
    endif()
    set(cases "INT|--child|running" "TERM|--child|running")
    if(REQUIRE_CHART)
        list(APPEND cases "INT|plot.py|quick" "TERM|plot.py|quick")
    endif()
    set(index 0)
    foreach(case IN LISTS cases)
        string(REPLACE "|" ";" fields "${case}")
        list(GET fields 0 signal)
        list(GET fields 1 pattern)
        list(GET fields 2 arguments)
        math(EXPR index "${index} + 1")
        set(directory "${OUT}/case-${index}")
        execute_process(COMMAND "${INTERRUPT_CHECK}" ${signal} "${pattern}" "${directory}" --
                                "${PROGRAM}" ${${arguments}} --out "${directory}"
                        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 200)
        if(NOT rc EQUAL 0)
            message(SEND_ERROR "SIG${signal} while '${pattern}' runs: status '${rc}'\n${out}${err}")
        else()
            message(STATUS "${out}")
        endif()
    endforeach()
else()
    message(FATAL_ERROR "unknown MODE '${MODE}'")
endif()
