# Fails when a source file reaches past its layer:
#   - product code (VxApi/, VxStdCommon/, apps/) includes a third-party library's header that only
#     the platform may use (XML, archive, HTTP, compression, crypto);
#   - platform code includes the property model (VxApi/Params, VxApi/Properties) or the product;
#   - the base runtime includes anything of the host framework; the host's base (platform/host/base)
#     anything of the host above it; the host's core (platform/host/core) anything of its router
#     (platform/host/router);
#   - anything outside a library includes one of its private headers (all but its include/);
#   - a folder of VxStdCommon includes a folder above it (Base, Files, Node, Upgrade, Fleet, Server, Krona,
#     Plugin, bottom up).
# Third-party headers sit in /usr/include, so no include path can hide them; this scan is what
# keeps them out. Usage: cmake -DROOT=<tree> -P VxLayerCheck.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
    message(FATAL_ERROR "VxLayerCheck: ROOT not set")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

set(THIRD_PARTY "pugixml\\.hpp|pugiconfig\\.hpp|archive\\.h|archive_entry\\.h|httplib\\.h|microhttpd\\.h|curl/|zlib\\.h|zconf\\.h|openssl/")
set(MODEL "VxApi/")
set(PRODUCT "Base/|Files/|Node/|Upgrade/|Fleet/|Server/|Krona/|Plugin/")
set(HOST_CORE "VxHost/|VxCommon/|VxPlugin/|VxUtils/")
set(ROUTER "VxRouter/")

set(violations "")
function(vx_scan folder pattern why)
    file(GLOB_RECURSE files LIST_DIRECTORIES false
        ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.hpp ${ROOT}/${folder}/*.c ${ROOT}/${folder}/*.cpp)
    foreach(file IN LISTS files)
        file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](${pattern})")
        foreach(line IN LISTS lines)
            file(RELATIVE_PATH rel ${ROOT} ${file})
            string(STRIP "${line}" line)
            list(APPEND violations "${rel}: ${line} (${why})")
        endforeach()
    endforeach()
    set(violations "${violations}" PARENT_SCOPE)
endfunction()

foreach(folder VxApi VxStdCommon apps)
    vx_scan(${folder} "${THIRD_PARTY}" "product code uses the platform's k-/Vx- calls, not third-party headers")
endforeach()
vx_scan(platform "${MODEL}" "the platform does not include the property model")
vx_scan(platform "${PRODUCT}" "the platform does not include the product")
vx_scan(platform/plinth "Vx/|${HOST_CORE}|${ROUTER}" "the base runtime includes nothing above it")
vx_scan(platform/host/base "${HOST_CORE}|${ROUTER}" "the host's base includes nothing of the host above it")
vx_scan(platform/host/core "${ROUTER}" "the host's core does not know its router")

# Every library shows only its include/; what else it holds is private. Nothing outside a library
# includes one of its private headers (by a relative path or an include folder added by hand).
# The tests are exempt: they reach a library's internals only by linking its internal target
# (VxRouterInternal), which is what puts those headers on their include path.
set(LIBRARIES platform/plinth platform/host/base platform/host/core platform/host/router VxApi VxStdCommon
    tools/vxpkg)
set(CLIENTS platform VxApi VxStdCommon apps tools bench kBootProbe)
foreach(library IN LISTS LIBRARIES)
    file(GLOB_RECURSE headers LIST_DIRECTORIES false ${ROOT}/${library}/*.h ${ROOT}/${library}/*.hpp)
    set(names "")
    foreach(header IN LISTS headers)
        if(NOT header MATCHES "^${ROOT}/${library}/include/")
            get_filename_component(name ${header} NAME)
            string(REPLACE "." "\\." name "${name}")
            list(APPEND names "${name}")
        endif()
    endforeach()
    if(NOT names)
        continue()
    endif()
    list(JOIN names "|" pattern)
    foreach(client IN LISTS CLIENTS)
        file(GLOB_RECURSE files LIST_DIRECTORIES false
            ${ROOT}/${client}/*.h ${ROOT}/${client}/*.hpp ${ROOT}/${client}/*.c ${ROOT}/${client}/*.cpp)
        foreach(file IN LISTS files)
            if(file MATCHES "^${ROOT}/${library}/")
                continue()
            endif()
            file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*/)?(${pattern})[>\"]")
            foreach(line IN LISTS lines)
                file(RELATIVE_PATH rel ${ROOT} ${file})
                string(STRIP "${line}" line)
                list(APPEND violations "${rel}: ${line} (a private header of ${library}: only its include/ is public)")
            endforeach()
        endforeach()
    endforeach()
endforeach()

# VxStdCommon's folders, bottom up: each includes only the folders below it, in its sources
# (VxStdCommon/<folder>) and in its public headers (VxStdCommon/include/<folder>). A folder that is
# not in this order is refused until it is given its place.
set(FLOORS Base Files Node Upgrade Fleet Server Krona Plugin)
list(JOIN FLOORS ", " floors_text)
foreach(where VxStdCommon VxStdCommon/include)
    file(GLOB entries LIST_DIRECTORIES true ${ROOT}/${where}/*)
    foreach(entry IN LISTS entries)
        get_filename_component(name ${entry} NAME)
        if(IS_DIRECTORY ${entry} AND NOT name IN_LIST FLOORS AND NOT "${where}/${name}" STREQUAL "VxStdCommon/include")
            list(APPEND violations "${where}/${name}/: not in the order of VxStdCommon's folders (${floors_text})")
        endif()
    endforeach()
endforeach()
list(LENGTH FLOORS count)
math(EXPR last "${count} - 1")
foreach(index RANGE ${last})
    list(GET FLOORS ${index} floor)
    math(EXPR next "${index} + 1")
    if(next GREATER last)
        break()
    endif()
    list(SUBLIST FLOORS ${next} -1 above)
    list(JOIN above "|" pattern)
    foreach(where VxStdCommon/${floor} VxStdCommon/include/${floor})
        if(IS_DIRECTORY ${ROOT}/${where})
            vx_scan(${where} "(${pattern})/" "VxStdCommon's ${floor}/ includes only the folders below it")
        endif()
    endforeach()
endforeach()

if(violations)
    list(JOIN violations "\n  " text)
    message(FATAL_ERROR "layer violations:\n  ${text}")
endif()
message(STATUS "layers: no violations under ${ROOT}")
