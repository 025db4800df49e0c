# Normalizers, pre-tokenizers and their Unicode and regex helpers; included by this folder's
# CMakeLists.txt into marvolin_tokenizer.
set(MARVOLIN_TOKENIZER_STAGE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/unicode/unicode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/regex/regex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_fields.cpp
  ${CMAKE_CURRENT_LIST_DIR}/normalizers/bert_normalizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/normalizers/basic_normalizers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/normalizers/precompiled.cpp
  ${CMAKE_CURRENT_LIST_DIR}/normalizers/factory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pre_tokenizers/splitting.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pre_tokenizers/gpt2_split.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pre_tokenizers/pre_tokenizers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pre_tokenizers/factory.cpp
)
find_package(PkgConfig REQUIRED)
pkg_check_modules(MARVOLIN_ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(MARVOLIN_UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
find_package(nlohmann_json 3 REQUIRED)
set(MARVOLIN_TOKENIZER_STAGE_LIBS PkgConfig::MARVOLIN_ONIG PkgConfig::MARVOLIN_UTF8PROC nlohmann_json::nlohmann_json)
