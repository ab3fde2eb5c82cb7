# The program's code goes into one shared library that exports only its entry: hidden symbols let calls
# within it bind directly, as in an executable. Test and benchmark programs keep theirs visible (the
# sanitizers' hooks they define must be found).
function(vantor_hide_symbols target)
    set_target_properties(${target} PROPERTIES C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
                                               VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# In the sanitizer passes (VANTOR_UNITY) a target's sources compile eight at a time: most of a file's compile
# time is the parse of Qt, GoogleTest and the standard library it shares with its batch. Files with their own
# compile options stay apart (CMake leaves them out by itself).
function(vantor_batch_sources target)
    if(VANTOR_UNITY)
        set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
        # A batch includes its files as if they were headers: a type in a file's anonymous namespace is not
        # the fault this warning is for there.
        target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
endfunction()

# vantor_precompile(target headers...): in the sanitizer passes (VANTOR_UNITY) the target parses these headers
# once, not in every file or batch: their parse was most of a file's compile time. The plain build keeps
# every file's own includes honest.
function(vantor_precompile target)
    if(VANTOR_UNITY)
        target_precompile_headers(${target} PRIVATE ${ARGN})
    endif()
endfunction()

# vantor_library(NAME [LINK libs...]): a static library from every source in Sources/NAME.
function(vantor_library name)
    cmake_parse_arguments(ARG "" "" "LINK;PRIVATE_LINK" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS
        ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
    if(NOT sources)
        # Header-only until its first source lands.
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
        target_link_libraries(${name} INTERFACE ${ARG_LINK})
        return()
    endif()
    add_library(${name} STATIC ${sources})
    vantor_hide_symbols(${name})
    vantor_batch_sources(${name})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_LINK} PRIVATE ${ARG_PRIVATE_LINK})
endfunction()

# One GoogleTest program from every source in Tests/NAME, linked to MAIN (the library holding its main).
# One environment variable only: gtest_discover_tests splits a list there into separate properties. The
# source folder reaches the tests compiled in (OSKEL_SOURCE_DIR). LONG is a GoogleTest filter of tests that
# transcribe minutes of speech: they get twice ctest's usual 900 s.
function(vantor_test_program name main)
    cmake_parse_arguments(ARG "" "LONG" "LINK;PRECOMPILE" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
    if(NOT sources)
        return()
    endif()
    if(VANTOR_TEST_SUITES)
        # A build for a few suites (the ThreadSanitizer pass) compiles only their files and the helpers.
        set(kept "")
        foreach(source ${sources})
            file(READ ${source} text)
            if(text MATCHES "(^|\n)TEST(_F|_P)?\\((${VANTOR_TEST_SUITES})[A-Za-z]*," OR NOT text MATCHES "(^|\n)TEST(_F|_P)?\\(")
                list(APPEND kept ${source})
            endif()
        endforeach()
        set(sources ${kept})
        if(NOT sources)
            return()
        endif()
    endif()
    add_executable(${name}Tests ${sources})
    # In batches a test file's top-level names must be unique in its program (check-test-names.py).
    vantor_batch_sources(${name}Tests)
    # Tests sit in rooms as their sources do; the helpers a program shares sit at its folder's root.
    target_include_directories(${name}Tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/Support ${CMAKE_CURRENT_SOURCE_DIR}/${name})
    # Test code is not hot: a light optimisation level builds it in half the time.
    target_compile_options(${name}Tests PRIVATE -O1)
    if(VANTOR_SANITIZE)
        # The tests' own code keeps AddressSanitizer but not UndefinedBehaviorSanitizer or line tables (a
        # failed expectation names its line itself): that quarter of their build time went to checking code
        # that only calls the program's, which keeps every check.
        target_compile_options(${name}Tests PRIVATE -fno-sanitize=undefined -g0)
    endif()
    target_link_libraries(${name}Tests PRIVATE ${ARG_LINK} ${main} GTest::gtest GTest::gmock)
    vantor_precompile(${name}Tests <gtest/gtest.h> <algorithm> <cmath> <filesystem> <fstream> <functional> <limits>
                      <random> <string> <thread> <vector> ${ARG_PRECOMPILE})
    if(VANTOR_TEST_SHARDS)
        # Under the sanitizers a process start costs up to a second: the tests run in shards, a process
        # each, about three test files' worth; GoogleTest deals the tests out in turn, spreading long ones.
        list(LENGTH sources files)
        math(EXPR last "(${files} + 2) / 3 - 1")
        math(EXPR count "${last} + 1")
        foreach(index RANGE ${last})
            add_test(NAME ${name}Tests.shard${index} COMMAND ${name}Tests)
            set_tests_properties(${name}Tests.shard${index} PROPERTIES ENVIRONMENT
                "SDL_AUDIODRIVER=dummy;GTEST_TOTAL_SHARDS=${count};GTEST_SHARD_INDEX=${index}")
        endforeach()
    else()
        # Listing starts the program (the application tests make their QApplication first): on a busy
        # machine that may take a while, and a build should not fail by the clock.
        if(ARG_LONG)
            # Beside a full parallel run on busy cores such a test took more than half of 900 s: its own
            # waits guard against a hang, and the run's limit only against one they miss.
            gtest_discover_tests(${name}Tests TEST_FILTER "-${ARG_LONG}" DISCOVERY_TIMEOUT 600
                                 PROPERTIES ENVIRONMENT "SDL_AUDIODRIVER=dummy")
            gtest_discover_tests(${name}Tests TEST_FILTER "${ARG_LONG}" DISCOVERY_TIMEOUT 600
                                 PROPERTIES ENVIRONMENT "SDL_AUDIODRIVER=dummy" TIMEOUT 1800)
        else()
            gtest_discover_tests(${name}Tests DISCOVERY_TIMEOUT 600 PROPERTIES ENVIRONMENT "SDL_AUDIODRIVER=dummy")
        endif()
    endif()
endfunction()

# vantor_test(NAME [LONG filter] [LINK libs...]): one GoogleTest executable from every source in Tests/NAME.
function(vantor_test name)
    vantor_test_program(${name} "VantorTestSupport;GTest::gtest_main" ${ARGN})
endfunction()

# vantor_app_test(NAME [LONG filter] [LINK libs...]): like vantor_test, for application code: its shared main
# creates the QApplication (offscreen, temporary home) before any test runs.
function(vantor_app_test name)
    vantor_test_program(${name} VantorAppTestSupport ${ARGN})
    if(TARGET ${name}Tests)
        set_target_properties(${name}Tests PROPERTIES AUTOMOC ON)
    endif()
endfunction()
