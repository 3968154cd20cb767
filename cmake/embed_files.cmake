# Writes a C++ source holding the bytes of every file under ROOT/DIR, for
# the read-only file tree carried inside the executable.
#   cmake -DROOT=<source dir> -DDIR=<folder under it> -DOUT=<file.cpp> -P embed_files.cmake
# Paths are stored relative to ROOT ("frontend/dist/app.js"). Names that
# begin with "." are left out. An empty or missing folder gives an empty tree.

file(GLOB_RECURSE files RELATIVE ${ROOT} LIST_DIRECTORIES false ${ROOT}/${DIR}/*)
list(SORT files)

set(body "")
set(table "")
set(n 0)
foreach(rel IN LISTS files)
  if(rel MATCHES "(^|/)\\.")
    continue()
  endif()
  file(READ ${ROOT}/${rel} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char f${n}[] = {\n${bytes}0};\n")
  string(REPLACE "\\" "\\\\" cpath "${rel}")
  string(REPLACE "\"" "\\\"" cpath "${cpath}")
  string(APPEND table "    {\"${cpath}\", f${n}, ${size}},\n")
  math(EXPR n "${n} + 1")
endforeach()

set(src "// Generated at build time from ${DIR}; do not edit.\n")
string(APPEND src "#include \"shell/file_tree.h\"\n\nnamespace tandemoor {\nnamespace {\n")
string(APPEND src "${body}")
if(n GREATER 0)
  string(APPEND src "const EmbeddedFile kFiles[] = {\n${table}};\n")
  string(APPEND src "}  // namespace\n\nstd::span<const EmbeddedFile> EmbeddedFiles() { return kFiles; }\n")
else()
  string(APPEND src "}  // namespace\n\nstd::span<const EmbeddedFile> EmbeddedFiles() { return {}; }\n")
endif()
string(APPEND src "\n}  // namespace tandemoor\n")

# Rewrite only on change, so an unchanged tree rebuilds nothing.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL src)
    return()
  endif()
endif()
file(WRITE ${OUT} "${src}")
