# Writes the C++ source that holds the compressed page assets.
# ASSETS: entries "<served path>=<source file>=<compressed file>" joined by "|"; OUTPUT: the .cpp to write.
string(REPLACE "|" ";" entries "${ASSETS}")
set(body "")
set(table "")
set(index 0)
foreach(entry IN LISTS entries)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 served)
  list(GET parts 1 source)
  list(GET parts 2 compressed)
  file(READ ${compressed} hex HEX)
  file(SIZE ${source} original_size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n    " bytes "${bytes}")
  string(APPEND body "const unsigned char kAsset${index}[] = {\n    ${bytes}};\n")
  string(APPEND table "    {\"${served}\", {kAsset${index}, sizeof kAsset${index}}, ${original_size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
if(index EQUAL 0)
  set(table "")
endif()
file(WRITE ${OUTPUT}.tmp
"// Generated at build time from the page assets; do not edit.
#include \"shell/assets.hpp\"

namespace velquarin_desktop_lib::assets {
namespace {

${body}
// Sorted by served path: the build lists the assets in this order.
const EmbeddedAsset kTable[] = {
${table}    {\"\", {}, 0},
};

}  // namespace

std::span<const EmbeddedAsset> embedded() { return {kTable, sizeof kTable / sizeof kTable[0] - 1}; }

}  // namespace velquarin_desktop_lib::assets
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
