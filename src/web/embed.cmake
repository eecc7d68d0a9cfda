# Writes OUT, a C++ source holding every file of the folder DIR as a web
# Asset (see assets.h): run with cmake -P at build time, so that a changed
# file rebuilds the table and nothing but CMake itself is needed.
cmake_minimum_required(VERSION 3.25)
if(NOT DIR OR NOT OUT)
  message(FATAL_ERROR "usage: cmake -DDIR=assets -DOUT=assets_data.cpp -P embed.cmake")
endif()

file(GLOB files LIST_DIRECTORIES false RELATIVE ${DIR} ${DIR}/*)
list(FILTER files EXCLUDE REGEX "^\\.")
# lower_bound in FindAsset needs the table ordered by name (bytewise).
list(SORT files COMPARE STRING)

string(CONCAT body "// Generated from ${DIR} by embed.cmake; do not edit.\n#include \"web/assets.h\"\n\n"
         "namespace brimfetch::web {\nnamespace {\n\n")
set(table "")
string(REPEAT "...." 32 line)
set(i 0)
foreach(name ${files})
  if(NOT name MATCHES "^[A-Za-z0-9._-]+$")
    message(FATAL_ERROR "web asset ${name}: only letters, digits, '.', '_' and '-' may name an asset")
  endif()
  file(SIZE ${DIR}/${name} size)
  file(READ ${DIR}/${name} hex HEX)
  # Every byte as its own \xNN escape (four characters), so that none runs
  # into the next; 32 bytes a line.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(REGEX REPLACE "(${line})" "\\1\"\n    \"" escaped "${escaped}")
  string(APPEND body "// ${name}\nconstexpr char kFile${i}[] =\n    \"${escaped}\";\n"
                     "static_assert(sizeof kFile${i} == ${size} + 1);\n\n")
  string(APPEND table "    {\"${name}\", ContentTypeFor(\"${name}\"), {kFile${i}, ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
if(i EQUAL 0)
  message(FATAL_ERROR "no web assets in ${DIR}")
endif()
string(APPEND body "}  // namespace\n\nextern const Asset kEmbeddedAssets[];\nextern const std::size_t kEmbeddedAssetCount;\n"
                   "constexpr Asset kEmbeddedAssets[] = {\n${table}};\n"
                   "constexpr std::size_t kEmbeddedAssetCount = ${i};\n\n}  // namespace brimfetch::web\n")

# Rewritten only when changed, so that an untouched table is not recompiled.
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL body)
  file(WRITE ${OUT} "${body}")
endif()
