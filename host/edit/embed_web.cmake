# Writes OUTPUT, a C++ source that defines quenra_edit::WebAssets() over the files given in
# FILES (a ;-separated list), each as a byte array. Run with cmake -P at build time.
set(_body "")
set(_table "")
set(_index 0)
foreach(_file ${FILES})
  get_filename_component(_name ${_file} NAME)
  get_filename_component(_ext ${_file} LAST_EXT)
  if(_ext STREQUAL ".html")
    set(_type "text/html; charset=utf-8")
  elseif(_ext STREQUAL ".css")
    set(_type "text/css; charset=utf-8")
  elseif(_ext STREQUAL ".js")
    set(_type "text/javascript; charset=utf-8")
  elseif(_ext STREQUAL ".svg")
    set(_type "image/svg+xml")
  else()
    set(_type "application/octet-stream")
  endif()
  file(READ ${_file} _hex HEX)
  string(LENGTH "${_hex}" _hex_length)
  math(EXPR _size "${_hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(APPEND _body "const unsigned char kAsset${_index}[] = {${_bytes}0};\n")
  string(APPEND _table "    {\"${_name}\", \"${_type}\", kAsset${_index}, ${_size}},\n")
  math(EXPR _index "${_index} + 1")
endforeach()
file(WRITE ${OUTPUT}.new
  "// Generated from web/ by embed_web.cmake; do not edit.\n"
  "#include \"web_assets.h\"\n\nnamespace quenra_edit {\nnamespace {\n${_body}\n"
  "const WebAsset kAssets[] = {\n${_table}};\n}  // namespace\n\n"
  "std::span<const WebAsset> WebAssets() { return kAssets; }\n\n}  // namespace quenra_edit\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
