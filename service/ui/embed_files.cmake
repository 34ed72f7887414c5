# Writes OUTPUT, a C++ source holding each file of SOURCE_DIR as a byte array, named by its file name,
# in the table declared by embedded_files.h.
file(GLOB FILES LIST_DIRECTORIES false ${SOURCE_DIR}/*)
file(WRITE ${OUTPUT}.tmp "// Generated from service/ui/assets; edit those files instead.\n"
                         "#include \"embedded_files.h\"\n\nnamespace quorbal::Engine::Ui {\nnamespace {\n\n")
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
set(index 0)
set(entries "")
foreach(path IN LISTS FILES)
  get_filename_component(name ${path} NAME)
  file(READ ${path} content HEX)
  string(LENGTH "${content}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
  # Sixteen bytes a line keep the generated file readable.
  string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
  # A trailing zero keeps an empty file a valid array; it is not counted in the size.
  file(APPEND ${OUTPUT}.tmp "const unsigned char kFile${index}[] = {\n${bytes}0x00};\n\n")
  string(APPEND entries "    {\"${name}\", kFile${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(APPEND ${OUTPUT}.tmp "}  // namespace\n\nconst EmbeddedFile kEmbeddedFiles[] = {\n${entries}};\n"
                          "const std::size_t kEmbeddedFileCount = ${index};\n\n}  // namespace quorbal::Engine::Ui\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
