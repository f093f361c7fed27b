# Writes OUT, a C++ source holding the bytes of each file of FILES (a
# ;-separated list) as a table the console serves from: compiled into the
# module, so there is nothing to install beside it. Run by the build
# (cmake -P) whenever one of the files changes.
set(body "// Generated from src/console/static by tools/embed_files.cmake: do not edit.\n")
string(APPEND body "#include \"console/static_files.hpp\"\n\nnamespace Console {\nnamespace {\n")
set(table "")
set(index 0)
foreach(file IN LISTS FILES)
  get_filename_component(name "${file}" NAME)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND body "const unsigned char file${index}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"/${name}\", file${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "const EmbeddedFile files[] = {\n${table}};\n}  // namespace\n\n")
string(APPEND body "std::span<const EmbeddedFile> embeddedFiles() { return files; }\n\n}  // namespace Console\n")
file(WRITE "${OUT}.tmp" "${body}")
file(RENAME "${OUT}.tmp" "${OUT}")
