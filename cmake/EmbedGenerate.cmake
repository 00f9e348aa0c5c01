# Script mode (cmake -P): writes the assembler file, the lookup table and the header of one embedded folder.
# Inputs: NAME, NAMESPACE, ROOT, OUT, GZIP, PREFIX (put in front of every stored name; may be empty).
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${ROOT} ${ROOT}/*)
list(SORT files)
file(MAKE_DIRECTORY ${OUT}/include/embed ${OUT}/gz)

set(asm ".section .note.GNU-stack,\"\",@progbits\n.section .rodata\n")
set(decls "")
set(rows "")
set(i 0)
foreach(f IN LISTS files)
    set(src ${ROOT}/${f})
    if(GZIP)
        set(src ${OUT}/gz/${i}.gz)
        file(ARCHIVE_CREATE OUTPUT ${src} PATHS ${ROOT}/${f} FORMAT raw COMPRESSION GZip)
    endif()
    string(REPLACE "\\" "\\\\" src_esc "${src}")
    string(REPLACE "\"" "\\\"" src_esc "${src_esc}")
    set(sym pelorn_embed_${NAME}_${i})
    string(APPEND asm ".balign 16\n.global ${sym}\n${sym}:\n.incbin \"${src_esc}\"\n.global ${sym}_end\n${sym}_end:\n.byte 0\n")
    string(APPEND decls "extern \"C\" const char ${sym}[];\nextern \"C\" const char ${sym}_end[];\n")
    string(REPLACE "\\" "\\\\" name_esc "${PREFIX}${f}")
    string(REPLACE "\"" "\\\"" name_esc "${name_esc}")
    string(APPEND rows "    {\"${name_esc}\", std::string_view(${sym}, static_cast<std::size_t>(${sym}_end - ${sym}))},\n")
    math(EXPR i "${i} + 1")
endforeach()

if(GZIP)
    set(compressed true)
else()
    set(compressed false)
endif()

file(CONFIGURE OUTPUT ${OUT}/files.S CONTENT "${asm}")
file(CONFIGURE OUTPUT ${OUT}/include/embed/${NAME}.h CONTENT
"// Generated: the files of one embedded folder.
#pragma once
#include \"lib/embed/embed.h\"

namespace ${NAMESPACE} {
const lib::embed::Table& embedded();
}
")
file(CONFIGURE OUTPUT ${OUT}/table.cpp CONTENT
"// Generated from the embedded folder ${ROOT}.
#include \"embed/${NAME}.h\"
#include <array>

${decls}
namespace ${NAMESPACE} {
const lib::embed::Table& embedded() {
    static const std::array<lib::embed::File, ${i}> files{{
${rows}    }};
    static const lib::embed::Table table(files, ${compressed});
    return table;
}
}
")
