# vx_add_test(NAME SOURCES files... LIBS libs...): one GoogleTest program, one CTest entry.
# The program links the common main, which fails the run on leaked runtime objects.
function(vx_add_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    vx_strict(${name})
    target_link_libraries(${name} PRIVATE vxtestmain ${ARG_LIBS})
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600
        ENVIRONMENT "LANGUAGE=;LC_ALL=C.UTF-8;VX_CATALOGUE_DIR=${CMAKE_BINARY_DIR}/locale")
endfunction()
