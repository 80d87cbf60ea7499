# Fails when a source file reaches past its layer:
#   - product code (VxApi/, VxStdCommon/, apps/) includes a third-party library's header that only
#     the platform may use (XML, archive, HTTP, compression, crypto);
#   - platform code includes the property model (VxApi/Params, VxApi/Properties) or the product;
#   - the base runtime includes anything of the host framework; the host's base (platform/host/base)
#     anything of the host above it; the host's core anything of its router (platform/host/router).
# Those headers sit in /usr/include, so no include path can hide them; this scan is what keeps
# them out. Usage: cmake -DROOT=<tree> -P VxLayerCheck.cmake
if(NOT ROOT)
    message(FATAL_ERROR "VxLayerCheck: ROOT not set")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

set(THIRD_PARTY "pugixml\\.hpp|pugiconfig\\.hpp|archive\\.h|archive_entry\\.h|httplib\\.h|microhttpd\\.h|curl/|zlib\\.h|zconf\\.h|openssl/")
set(MODEL "VxApi/")
set(PRODUCT "Plugin/|Files/|Node/|Upgrade/|Krona/")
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
foreach(folder VxHost VxCommon VxPlugin VxUtils)
    vx_scan(platform/host/${folder} "${ROUTER}" "the host's core does not know its router")
endforeach()

if(violations)
    list(JOIN violations "\n  " text)
    message(FATAL_ERROR "layer violations:\n  ${text}")
endif()
message(STATUS "layers: no violations under ${ROOT}")
