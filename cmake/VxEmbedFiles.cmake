# Writes a C++ source that holds files as byte arrays, for a program that serves them without
# depending on where it is installed. Script mode:
#   cmake -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DBASE=<folder> -DFILES="a.html;b.js" -P VxEmbedFiles.cmake
# The source defines <ns>::EMBEDDED_FILES (name, bytes, size), ending with a null name.
foreach(var OUTPUT NAMESPACE BASE FILES)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "VxEmbedFiles: ${var} not set")
    endif()
endforeach()

set(text "// Generated from ${BASE} by VxEmbedFiles.cmake; edit the files there.\n")
string(APPEND text "#include <cstddef>\n\nnamespace ${NAMESPACE}\n{\n\nstruct EmbeddedFile\n{\n")
string(APPEND text "    const char* name;\n    const unsigned char* bytes;\n    std::size_t size;\n};\n\n")
set(table "")
set(index 0)
foreach(name IN LISTS FILES)
    file(READ "${BASE}/${name}" hex HEX)
    string(LENGTH "${hex}" hexLength)
    math(EXPR size "${hexLength} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # Lines of 32 bytes keep the source readable by compilers and diff tools.
    string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n    " bytes "${bytes}")
    string(APPEND text "static const unsigned char FILE_${index}[] = {\n    ${bytes}0x00};\n\n")
    string(APPEND table "    {\"${name}\", FILE_${index}, ${size}},\n")
    math(EXPR index "${index} + 1")
endforeach()
string(APPEND text "extern const EmbeddedFile EMBEDDED_FILES[];\nconst EmbeddedFile EMBEDDED_FILES[] = {\n${table}    {nullptr, nullptr, 0}};\n\n")
string(APPEND text "} // namespace ${NAMESPACE}\n")

# Rewritten only when it changes, so that an unchanged page does not rebuild the program.
set(old "")
if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
    file(WRITE "${OUTPUT}" "${text}")
endif()
