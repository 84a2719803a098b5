# Writes the C++ source that holds the rendered icons.
# TRAY: entries "<image name>=<png>" joined by "|"; APP_ICON: entries "<size>=<png>" joined by "|", smallest first;
# OUTPUT: the .cpp to write.
function(byte_array name file out)
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n    " bytes "${bytes}")
  set(${out} "const std::uint8_t ${name}[] = {\n    ${bytes}};\n" PARENT_SCOPE)
endfunction()

set(tray_body "")
string(REPLACE "|" ";" entries "${TRAY}")
foreach(entry IN LISTS entries)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 png)
  byte_array(k_${name} ${png} array)
  string(APPEND tray_body "${array}std::span<const std::uint8_t> ${name}() { return k_${name}; }\n\n")
endforeach()

set(icon_body "")
set(icon_table "")
string(REPLACE "|" ";" entries "${APP_ICON}")
foreach(entry IN LISTS entries)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 size)
  list(GET parts 1 png)
  byte_array(kIcon${size} ${png} array)
  string(APPEND icon_body "${array}")
  string(APPEND icon_table "    {${size}, kIcon${size}},\n")
endforeach()

file(WRITE ${OUTPUT}.tmp
"// Generated at build time from the icons rendered out of resources/icons/*.svg; do not edit.
#include \"shell/app_icon.hpp\"
#include \"shell/tray/images.hpp\"

namespace velquarin_desktop_lib::tray::images {

${tray_body}}  // namespace velquarin_desktop_lib::tray::images

namespace velquarin_desktop_lib::app_icon {
namespace {

${icon_body}
const Image kImages[] = {
${icon_table}};

}  // namespace

std::span<const Image> images() { return kImages; }

}  // namespace velquarin_desktop_lib::app_icon
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
