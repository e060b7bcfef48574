# Writes OUTPUT, a C++ source holding the bytes of INPUT as SamplePage().
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}.\n#include \"sample_page.h\"\n\nnamespace jb2cli {\nnamespace {\nconst uint8_t kSamplePage[] = {\n${bytes}\n};\n}  // namespace\n\nstd::span<const uint8_t> SamplePage() { return kSamplePage; }\n\n}  // namespace jb2cli\n")
