# Strict warnings for the project's own targets (not for third-party headers).
function(vx_strict target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wshadow
        $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
endfunction()
